#pragma once

// The audio-input layer: input devices, their names and default input
// configurations, and input streams with data and error callbacks. Every
// input device is also an audio object of coreaudio.h with its own id.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/common/error.h"
#include "quorvel/common/result.h"
#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform {

class AudioBackend;
class BackendInputStream;

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);
std::optional<SampleFormat> sample_format_from_name(std::string_view name);
// Bytes of one sample (I24 is packed in 3).
size_t sample_format_bytes(SampleFormat format);

struct InputStreamConfig {
    SampleFormat sampleFormat = SampleFormat::F32;
    uint32_t sampleRate = 48000;
    uint16_t channels = 1;
};

// One delivered buffer: `sampleCount` interleaved samples of `sampleFormat`.
struct InputData {
    SampleFormat sampleFormat;
    const void* samples;
    size_t sampleCount;

    // The samples as the C++ type of the format (int16_t for I16, uint16_t
    // for U16, float for F32, ...).
    template <typename T>
    std::span<const T> samples_as() const {
        return {static_cast<const T*>(samples), sampleCount};
    }
};

using InputDataCallback = std::function<void(const InputData&)>;
using InputErrorCallback = std::function<void(const common::Error&)>;

// The error text a stream reports when its device has gone.
inline constexpr std::string_view DEVICE_LOST_MESSAGE =
    "The requested device is no longer available. For example, it has been unplugged.";

// A running or ready input stream. Destroying it stops it: no callback runs
// after the destructor returns (destroyed from one of its own callbacks, it
// cannot wait, and the stream's thread ends after that callback).
class InputStream {
public:
    explicit InputStream(std::unique_ptr<BackendInputStream> stream);
    InputStream(InputStream&&) noexcept;
    InputStream& operator=(InputStream&&) noexcept;
    ~InputStream();

    common::Status play();

private:
    std::unique_ptr<BackendInputStream> stream_;
};

class InputDevice {
public:
    InputDevice(std::shared_ptr<AudioBackend> backend, AudioObjectID id);

    AudioObjectID id() const { return id_; }
    common::Result<std::string> name() const;
    common::Result<InputStreamConfig> default_input_config() const;
    // Callbacks run on the stream's own thread.
    common::Result<InputStream> build_input_stream(const InputStreamConfig& config,
                                                   InputDataCallback on_data,
                                                   InputErrorCallback on_error) const;

private:
    std::shared_ptr<AudioBackend> backend_;
    AudioObjectID id_;
};

class AudioInputHost {
public:
    explicit AudioInputHost(std::shared_ptr<AudioBackend> backend);

    // In the system's order.
    common::Result<std::vector<InputDevice>> input_devices() const;
    std::optional<InputDevice> default_input_device() const;
    // The input device with that audio-object id, if there is one.
    std::optional<InputDevice> device_for_id(AudioObjectID id) const;

private:
    std::shared_ptr<AudioBackend> backend_;
};

// The host of the process-wide backend.
AudioInputHost default_audio_input_host();

}  // namespace quorvel::platform
