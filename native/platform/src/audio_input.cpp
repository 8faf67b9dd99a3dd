/*
 * Forwards audio input work to a shared AudioBackend and wraps its raw results in values that
 * callers can hold. AudioInputHost finds devices by listing, by default or by id; an InputDevice
 * pairs the backend with one id, and it builds an InputStream that alone owns the backend's
 * stream. Backend failures pass through as Results, while a lookup that finds no device gives
 * nullopt. The sample format helpers read two parallel tables.
 */
#include "quorvel/platform/audio_input.h"

#include <array>

#include "quorvel/platform/audio_backend.h"

namespace quorvel::platform {
namespace {

// The position is the numeric value of the SampleFormat, so this order, that of FORMAT_BYTES and
// that of the enum must change together. Index 2, for example, is I24 with 3 bytes.
constexpr std::array<std::string_view, 11> FORMAT_NAMES = {"I8",  "I16", "I24", "I32", "I64", "U8",
                                                           "U16", "U32", "U64", "F32", "F64"};
constexpr std::array<size_t, 11> FORMAT_BYTES = {1, 2, 3, 4, 8, 1, 2, 4, 8, 4, 8};

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
    return FORMAT_NAMES[static_cast<size_t>(format)];
}

// The match is exact and case-sensitive: "f32" gives nullopt.
std::optional<SampleFormat> sample_format_from_name(std::string_view name) {
    for (size_t i = 0; i < FORMAT_NAMES.size(); ++i) {
        if (FORMAT_NAMES[i] == name) return static_cast<SampleFormat>(i);
    }
    return std::nullopt;
}

size_t sample_format_bytes(SampleFormat format) {
    return FORMAT_BYTES[static_cast<size_t>(format)];
}

InputStream::InputStream(std::unique_ptr<BackendInputStream> stream) : stream_(std::move(stream)) {}
InputStream::InputStream(InputStream&&) noexcept = default;
InputStream& InputStream::operator=(InputStream&&) noexcept = default;
InputStream::~InputStream() = default;

common::Status InputStream::play() {
    // A moved-from stream holds a null pointer, so this returns an error where the call below
    // would dereference null.
    if (!stream_) return common::Error("the input stream was moved away");
    return stream_->play();
}

// Each device shares ownership of the backend, so it may outlive the host that made it.
InputDevice::InputDevice(std::shared_ptr<AudioBackend> backend, AudioObjectID id)
    : backend_(std::move(backend)), id_(id) {}

common::Result<std::string> InputDevice::name() const { return backend_->input_device_name(id_); }

common::Result<InputStreamConfig> InputDevice::default_input_config() const {
    return backend_->default_input_config(id_);
}

common::Result<InputStream> InputDevice::build_input_stream(const InputStreamConfig& config,
                                                            InputDataCallback on_data,
                                                            InputErrorCallback on_error) const {
    QUORVEL_ASSIGN_OR_RETURN(
        auto stream,
        backend_->build_input_stream(id_, config, std::move(on_data), std::move(on_error)));
    return InputStream(std::move(stream));
}

AudioInputHost::AudioInputHost(std::shared_ptr<AudioBackend> backend)
    : backend_(std::move(backend)) {}

common::Result<std::vector<InputDevice>> AudioInputHost::input_devices() const {
    QUORVEL_ASSIGN_OR_RETURN(auto ids, backend_->input_device_ids());
    std::vector<InputDevice> devices;
    devices.reserve(ids.size());
    for (AudioObjectID id : ids) devices.emplace_back(backend_, id);
    return devices;
}

std::optional<InputDevice> AudioInputHost::default_input_device() const {
    auto id = backend_->default_input_device_id();
    if (!id) return std::nullopt;
    return InputDevice(backend_, *id);
}

std::optional<InputDevice> AudioInputHost::device_for_id(AudioObjectID id) const {
    if (!backend_->is_input_device(id)) return std::nullopt;
    return InputDevice(backend_, id);
}

AudioInputHost default_audio_input_host() { return AudioInputHost(system_backend()); }

}  // namespace quorvel::platform
