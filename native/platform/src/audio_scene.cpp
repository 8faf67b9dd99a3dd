/*
 * Turns a JSON scene file into an AudioScene, checking the values it reads and loading the WAV
 * sources they name. read_audio_scene parses the bytes and hands the root to a SceneReader, whose
 * read method fills the scene section by section through small typed helpers. Device ids are
 * settled only after both device lists are read, and the default devices are then looked up by uid
 * or name. The first problem ends the read: it names the bad member, and read_audio_scene adds the
 * scene file's path.
 */
#include "audio_scene.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "quorvel/common/file_io.h"
#include "quorvel/common/json_value.h"

namespace quorvel::platform {
namespace {

using common::Error;
using common::JsonValue;
using common::Result;
using common::Status;

// Reads the members of one scene; every error names where it is.
class SceneReader {
public:
    // The directory is the base for relative source names; see read_source.
    explicit SceneReader(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // Fills the scene in place, so after an error it is left half written and must be dropped, as
    // read_audio_scene does.
    Status read(const JsonValue& root, AudioScene& scene);

private:
    Status read_output_device(const JsonValue& value, const std::string& where,
                              SceneOutputDevice& device);
    Status read_system_audio(const JsonValue& value, SceneSystemAudio& audio);
    Status read_input_device(const JsonValue& value, const std::string& where,
                             SceneInputDevice& device);
    Status read_faults(const JsonValue& value, SceneFaults& faults);
    Status read_source(const JsonValue* value, const std::string& where,
                       std::shared_ptr<const WavSource>& out);

    std::filesystem::path directory_;
    // Loaded sources by normalized path. Members that name the same file share one immutable
    // WavSource, and the file is read once per reader.
    std::map<std::string, std::shared_ptr<const WavSource>> sources_;
};

// Builds the common error form, such as "`pace` must be a number". The tests compare this text,
// backquotes included.
Error problem(const std::string& where, const std::string& what) {
    return Error("`" + where + "` " + what);
}

// Treats a null member like one that is left out, which is what lets the helpers below apply their
// defaults to both. Callers check first that the value is an object.
const JsonValue* member(const JsonValue& object, std::string_view key) {
    const JsonValue* value = object.find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

Status expect_object(const JsonValue& value, const std::string& where) {
    if (!value.is_object()) return problem(where, "must be an object");
    return common::Ok{};
}

// An empty string counts as present; only a missing or null member gives an empty optional.
Result<std::optional<std::string>> optional_string(const JsonValue& object, std::string_view key,
                                                   const std::string& where) {
    const JsonValue* value = member(object, key);
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string()) return problem(where, "must be a string or null");
    return std::optional<std::string>(value->as_string());
}

// The fallback is returned as it is, without a check against the minimum. The minimum itself is
// allowed, so a minimum of 0.0 accepts 0 and refuses -1.
Result<double> number(const JsonValue& object, std::string_view key, const std::string& where,
                      double fallback, double minimum) {
    const JsonValue* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_number()) return problem(where, "must be a number");
    double number = value->as_f64();
    // The finite check is needed besides the comparison: NaN compares false with everything and
    // would pass `number < minimum`, and so would positive infinity.
    if (!std::isfinite(number) || number < minimum) {
        return problem(where, "must be a finite number of at least " + std::to_string(minimum));
    }
    return number;
}

// Both bounds are inclusive, and as in number() the fallback is not checked. Callers narrow the
// result to 16 or 32 bits, so their maximum must fit the target field.
Result<uint64_t> whole_number(const JsonValue& object, std::string_view key,
                              const std::string& where, uint64_t fallback, uint64_t minimum,
                              uint64_t maximum) {
    const JsonValue* value = member(object, key);
    if (value == nullptr) return fallback;
    // The kind comes first, since the value may be read as unsigned only once it is known to be
    // held that way.
    if (value->kind() != JsonValue::Kind::Unsigned || value->as_unsigned() < minimum ||
        value->as_unsigned() > maximum) {
        return problem(where, "must be a whole number from " + std::to_string(minimum) + " to " +
                                  std::to_string(maximum));
    }
    return value->as_unsigned();
}

// Packs four bytes with the first in the highest place: "lpcm" becomes 0x6C70636D. Shorter codes
// need their padding written out, as in "aac " with a trailing space.
std::optional<uint32_t> four_char_code(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    uint32_t code = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and overwrite the bytes already shifted up.
    for (char c : text) code = (code << 8) | static_cast<unsigned char>(c);
    return code;
}

// A number (signed 32-bit, or unsigned up to 2^32 - 1 taken bit for bit) or
// a four-character code.
Result<uint32_t> code_value(const JsonValue& value, const std::string& where) {
    // A string of the wrong length matches no later branch either, so it falls through to the
    // shared error at the end.
    if (value.is_string()) {
        if (auto code = four_char_code(value.as_string())) return *code;
    } else if (value.kind() == JsonValue::Kind::Unsigned &&
               value.as_unsigned() <= std::numeric_limits<uint32_t>::max()) {
        return static_cast<uint32_t>(value.as_unsigned());
    } else if (value.kind() == JsonValue::Kind::Signed &&
               value.as_signed() >= std::numeric_limits<int32_t>::min()) {
        // Keeps the bit pattern of a negative number: -1 becomes 0xFFFFFFFF. The status reader in
        // read_faults casts it back to the same negative value.
        return static_cast<uint32_t>(static_cast<int32_t>(value.as_signed()));
    }
    return problem(where, "must be a four-character code or a 32-bit number");
}

Result<std::string> fault_text(const JsonValue& value, const std::string& where) {
    if (!value.is_string()) return problem(where, "must be an error text");
    return value.as_string();
}

// Here `where` is the enclosing object and the member name is added in the error, unlike number()
// and whole_number(), which get the full path. An unknown name and a value that is no string end
// in the same error.
Result<SampleFormat> sample_format(const JsonValue& object, const std::string& where,
                                   SampleFormat fallback) {
    const JsonValue* value = member(object, "format");
    if (value == nullptr) return fallback;
    if (value->is_string()) {
        if (auto format = sample_format_from_name(value->as_string())) return *format;
    }
    return problem(where + ".format",
                   "must be one of I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64");
}

// Takes the enclosing object's path, like sample_format. Silence is the default, and the two words
// must match exactly.
Result<AfterEnd> after_end(const JsonValue& object, const std::string& where) {
    const JsonValue* value = member(object, "afterEnd");
    if (value == nullptr) return AfterEnd::Silence;
    if (value->is_string() && value->as_string() == "silence") return AfterEnd::Silence;
    if (value->is_string() && value->as_string() == "stop") return AfterEnd::Stop;
    return problem(where + ".afterEnd", "must be \"silence\" or \"stop\"");
}

// The separate test for a missing id keeps "not written" apart from any number, so that read() can
// hand out an id later.
Result<std::optional<AudioObjectID>> device_id(const JsonValue& object, const std::string& where) {
    const JsonValue* value = member(object, "id");
    if (value == nullptr) return std::optional<AudioObjectID>();
    // The lower bound keeps out 0 and 1, which CoreAudio uses for the unknown object and the
    // system object. The upper bound of 2^32 - 2 leaves room for the `highest + 1` in read(),
    // which would otherwise wrap to 0. The fallback is not reached, since the member is known to
    // exist.
    QUORVEL_ASSIGN_OR_RETURN(uint64_t id, whole_number(object, "id", where + ".id", 0, 2,
                                                       std::numeric_limits<uint32_t>::max() - 1));
    return std::optional<AudioObjectID>(static_cast<AudioObjectID>(id));
}

// Leaves `out` untouched when no source is written, so a default-constructed device keeps its null
// pointer, which stands for silence.
Status SceneReader::read_source(const JsonValue* value, const std::string& where,
                                std::shared_ptr<const WavSource>& out) {
    if (value == nullptr || value->is_null()) return common::Ok{};
    if (!value->is_string()) return problem(where, "must be a file name");
    // Normalizing makes "a.wav" and "sub/../a.wav" the same key. It works on the text alone and
    // does not resolve symbolic links. An absolute name replaces the directory, as operator/ of
    // std::filesystem does.
    std::string path = (directory_ / value->as_string()).lexically_normal().string();
    auto known = sources_.find(path);
    if (known != sources_.end()) {
        out = known->second;
        return common::Ok{};
    }
    auto read = read_wav_source(path);
    if (!read.ok()) return std::move(read).error().context("`" + where + "`");
    auto source = std::make_shared<const WavSource>(std::move(read).value());
    // The map keeps one reference and `out` takes the other, so the pointer is copied here and
    // moved only afterwards.
    sources_.emplace(path, source);
    out = std::move(source);
    return common::Ok{};
}

// The id is not read here: read() collects it next to the device, because ids can be assigned only
// when those of both lists are known.
Status SceneReader::read_output_device(const JsonValue& value, const std::string& where,
                                       SceneOutputDevice& device) {
    QUORVEL_TRY(expect_object(value, where));
    QUORVEL_ASSIGN_OR_RETURN(device.uid, optional_string(value, "uid", where + ".uid"));
    QUORVEL_ASSIGN_OR_RETURN(device.name, optional_string(value, "name", where + ".name"));
    // Without the member the field stays nullopt, meaning the property cannot be read; no default
    // code is put in its place.
    if (const JsonValue* transport = member(value, "transport")) {
        QUORVEL_ASSIGN_OR_RETURN(device.transport, code_value(*transport, where + ".transport"));
    }
    // Zero is allowed here, unlike for channel and frame counts: a device may have no output
    // streams.
    QUORVEL_ASSIGN_OR_RETURN(
        uint64_t streams, whole_number(value, "outputStreams", where + ".outputStreams", 1, 0, 64));
    device.outputStreams = static_cast<uint32_t>(streams);
    return read_source(member(value, "source"), where + ".source", device.source);
}

Status SceneReader::read_system_audio(const JsonValue& value, SceneSystemAudio& audio) {
    const std::string where = "systemAudio";
    QUORVEL_TRY(expect_object(value, where));
    // A rate of 0 is accepted, whereas an input device's rate must be at least 1.
    QUORVEL_ASSIGN_OR_RETURN(audio.sampleRate,
                             number(value, "sampleRate", where + ".sampleRate", 48000.0, 0.0));
    QUORVEL_ASSIGN_OR_RETURN(uint64_t channels,
                             whole_number(value, "channels", where + ".channels", 2, 1, 64));
    audio.channels = static_cast<uint32_t>(channels);
    QUORVEL_ASSIGN_OR_RETURN(audio.sampleFormat, sample_format(value, where, SampleFormat::F32));
    if (const JsonValue* format_id = member(value, "formatId")) {
        QUORVEL_ASSIGN_OR_RETURN(audio.formatId, code_value(*format_id, where + ".formatId"));
    }
    // Needs the format and the channel count read above. I16 with 1 channel gives 2 * 1 = 2 bytes.
    // The largest result is 8 * 64 = 512, inside the range below. A written bytesPerFrame takes
    // precedence and need not agree with this product.
    uint64_t natural = sample_format_bytes(audio.sampleFormat) * audio.channels;
    QUORVEL_ASSIGN_OR_RETURN(
        uint64_t bytes_per_frame,
        whole_number(value, "bytesPerFrame", where + ".bytesPerFrame", natural, 1, 4096));
    audio.bytesPerFrame = static_cast<uint32_t>(bytes_per_frame);
    QUORVEL_ASSIGN_OR_RETURN(
        uint64_t frames,
        whole_number(value, "framesPerCycle", where + ".framesPerCycle", 512, 1, 1 << 20));
    audio.framesPerCycle = static_cast<uint32_t>(frames);
    QUORVEL_ASSIGN_OR_RETURN(audio.afterEnd, after_end(value, where));
    return read_source(member(value, "source"), where + ".source", audio.source);
}

Status SceneReader::read_input_device(const JsonValue& value, const std::string& where,
                                      SceneInputDevice& device) {
    QUORVEL_TRY(expect_object(value, where));
    QUORVEL_ASSIGN_OR_RETURN(device.name, optional_string(value, "name", where + ".name"));
    QUORVEL_ASSIGN_OR_RETURN(device.sampleFormat, sample_format(value, where, SampleFormat::F32));
    QUORVEL_ASSIGN_OR_RETURN(
        uint64_t rate, whole_number(value, "sampleRate", where + ".sampleRate", 48000, 1, 1000000));
    device.sampleRate = static_cast<uint32_t>(rate);
    QUORVEL_ASSIGN_OR_RETURN(uint64_t channels,
                             whole_number(value, "channels", where + ".channels", 1, 1, 64));
    // The limit of 64 channels makes this narrowing to 16 bits lossless.
    device.channels = static_cast<uint16_t>(channels);
    QUORVEL_ASSIGN_OR_RETURN(
        uint64_t frames,
        whole_number(value, "framesPerBuffer", where + ".framesPerBuffer", 512, 1, 1 << 20));
    device.framesPerBuffer = static_cast<uint32_t>(frames);
    QUORVEL_ASSIGN_OR_RETURN(device.afterEnd, after_end(value, where));
    // Tested first so that a missing or null member leaves the field at nullopt, "never lost". A
    // written 0 is a real value and differs from that; the fallback of 0.0 is never used.
    if (member(value, "lostAfterSeconds") != nullptr) {
        QUORVEL_ASSIGN_OR_RETURN(
            double lost, number(value, "lostAfterSeconds", where + ".lostAfterSeconds", 0.0, 0.0));
        device.lostAfterSeconds = lost;
    }
    return read_source(member(value, "source"), where + ".source", device.source);
}

Status SceneReader::read_faults(const JsonValue& value, SceneFaults& faults) {
    // Function names whose faults share one form, a status kept in faults.calls under the same
    // name. The names must match those passed to SceneFaults::call letter for letter. Faults with
    // a field of their own are handled in the branches below.
    static const std::set<std::string, std::less<>> CALLS = {"AudioObjectGetPropertyDataSize",
                                                             "AudioObjectGetPropertyData",
                                                             "AudioHardwareCreateProcessTap",
                                                             "AudioHardwareDestroyProcessTap",
                                                             "AudioHardwareCreateAggregateDevice",
                                                             "AudioHardwareDestroyAggregateDevice",
                                                             "AudioDeviceCreateIOProcID",
                                                             "AudioDeviceStart",
                                                             "AudioDeviceStop",
                                                             "AudioDeviceDestroyIOProcID"};
    QUORVEL_TRY(expect_object(value, "faults"));
    // Walks every member instead of asking for known names, since that is how an unknown name is
    // noticed. It also bypasses member(), so a null fault is refused here and not taken as left
    // out.
    for (const auto& member : value.as_object()) {
        // Named, not a structured binding: clang 14 cannot capture those.
        const std::string& key = member.first;
        const JsonValue& fault = member.second;
        const std::string where = "faults." + key;
        // Reads the fault as a code and reinterprets its 32 bits as a signed OSStatus: -50 travels
        // as 0xFFFFFFCE and comes out as -50 again.
        auto status = [&]() -> Result<OSStatus> {
            QUORVEL_ASSIGN_OR_RETURN(uint32_t code, code_value(fault, where));
            return static_cast<OSStatus>(code);
        };
        // For faults that can happen in just one way. The fixed word is required, so true or a
        // status number is refused.
        auto word = [&](std::string_view expected) -> Status {
            if (fault.is_string() && fault.as_string() == expected) return common::Ok{};
            return problem(where, "must be \"" + std::string(expected) + "\"");
        };
        if (CALLS.count(key) != 0) {
            QUORVEL_ASSIGN_OR_RETURN(faults.calls[key], status());
        } else if (key == "TapDescriptionClass") {
            QUORVEL_TRY(word("missing"));
            faults.tap_description_class_missing = true;
        } else if (key == "TapDescriptionInit") {
            QUORVEL_TRY(word("nil"));
            faults.tap_description_init_nil = true;
        } else if (key == "TapUID") {
            // "empty" has five letters and so cannot be mistaken for a four-character status,
            // which makes it possible to accept both forms under one key.
            if (fault.is_string() && fault.as_string() == "empty") {
                faults.tap_uid_empty = true;
            } else {
                QUORVEL_ASSIGN_OR_RETURN(faults.tap_uid_status, status());
            }
        } else if (key == "AggregateDescriptionObjects") {
            QUORVEL_TRY(word("fail"));
            faults.aggregate_description_objects_fail = true;
        } else if (key == "DeviceList") {
            QUORVEL_ASSIGN_OR_RETURN(faults.device_list, status());
        } else if (key == "DefaultOutputDevice") {
            QUORVEL_ASSIGN_OR_RETURN(faults.default_output_device, status());
        } else if (key == "DefaultInputDevice") {
            QUORVEL_ASSIGN_OR_RETURN(faults.default_input_device, status());
        } else if (key == "InputDeviceList") {
            QUORVEL_ASSIGN_OR_RETURN(faults.input_device_list, fault_text(fault, where));
        } else if (key == "DefaultInputConfig") {
            QUORVEL_ASSIGN_OR_RETURN(faults.default_input_config, fault_text(fault, where));
        } else if (key == "BuildInputStream") {
            QUORVEL_ASSIGN_OR_RETURN(faults.build_input_stream, fault_text(fault, where));
        } else if (key == "PlayInputStream") {
            QUORVEL_ASSIGN_OR_RETURN(faults.play_input_stream, fault_text(fault, where));
        } else {
            // A misspelt fault would silently test nothing.
            return problem(where, "is not a known fault");
        }
    }
    return common::Ok{};
}

Status SceneReader::read(const JsonValue& root, AudioScene& scene) {
    QUORVEL_TRY(expect_object(root, "(scene)"));
    QUORVEL_ASSIGN_OR_RETURN(scene.pace, number(root, "pace", "pace", 1.0, 0.0));

    // One entry per device, outputs first and inputs after them, with nullopt where no id is
    // written. The id assignment below depends on this order to find each entry's device.
    std::vector<std::optional<AudioObjectID>> explicit_ids;
    if (const JsonValue* devices = member(root, "outputDevices")) {
        if (!devices->is_array()) return problem("outputDevices", "must be an array");
        for (size_t i = 0; i < devices->as_array().size(); ++i) {
            const std::string where = "outputDevices[" + std::to_string(i) + "]";
            const JsonValue& value = devices->as_array()[i];
            // The device is added first and filled in place; the reference from back() is used
            // only during that call, before the vector can grow again.
            scene.outputDevices.emplace_back();
            QUORVEL_TRY(read_output_device(value, where, scene.outputDevices.back()));
            QUORVEL_ASSIGN_OR_RETURN(auto id, device_id(value, where));
            explicit_ids.push_back(id);
        }
    }
    if (const JsonValue* audio = member(root, "systemAudio")) {
        QUORVEL_TRY(read_system_audio(*audio, scene.systemAudio));
    } else {
        // Without the section nothing else computes the frame size. It is derived from the
        // struct's own defaults, 4 * 2 = 8 bytes, so it follows if those change.
        scene.systemAudio.bytesPerFrame = static_cast<uint32_t>(
            sample_format_bytes(scene.systemAudio.sampleFormat) * scene.systemAudio.channels);
    }
    if (const JsonValue* devices = member(root, "inputDevices")) {
        if (!devices->is_array()) return problem("inputDevices", "must be an array");
        for (size_t i = 0; i < devices->as_array().size(); ++i) {
            const std::string where = "inputDevices[" + std::to_string(i) + "]";
            const JsonValue& value = devices->as_array()[i];
            scene.inputDevices.emplace_back();
            QUORVEL_TRY(read_input_device(value, where, scene.inputDevices.back()));
            QUORVEL_ASSIGN_OR_RETURN(auto id, device_id(value, where));
            explicit_ids.push_back(id);
        }
    }

    // Ids: the written ones, then the others in file order from 100 up.
    std::set<AudioObjectID> used;
    // All written ids are registered before any is handed out, so a written id is respected even
    // when its device comes last. Outputs and inputs share one id space, so a clash between the
    // two lists counts as well.
    for (size_t i = 0; i < explicit_ids.size(); ++i) {
        if (explicit_ids[i] && !used.insert(*explicit_ids[i]).second) {
            return Error("device id " + std::to_string(*explicit_ids[i]) + " is used twice");
        }
    }
    AudioObjectID next = 100;
    AudioObjectID highest = 0;
    // With ids (none, 100, none) the first device skips 100 and gets 101, the second keeps 100 and
    // the third gets 102.
    for (size_t i = 0; i < explicit_ids.size(); ++i) {
        AudioObjectID id = 0;
        if (explicit_ids[i]) {
            id = *explicit_ids[i];
        } else {
            while (used.count(next) != 0) ++next;
            id = next++;
            used.insert(id);
        }
        highest = std::max(highest, id);
        // Indexes past the output devices belong to the inputs: with 2 outputs, entry 3 is
        // inputDevices[1].
        if (i < scene.outputDevices.size()) {
            scene.outputDevices[i].id = id;
        } else {
            scene.inputDevices[i - scene.outputDevices.size()].id = id;
        }
    }
    // With no device above 999 this is 1000, while a device with id 5000 moves it to 5001.
    scene.first_free_id = std::max<AudioObjectID>(1000, highest + 1);

    QUORVEL_ASSIGN_OR_RETURN(auto default_output,
                             optional_string(root, "defaultOutput", "defaultOutput"));
    if (default_output) {
        // The first device with this uid wins if several share it. A device without a uid never
        // matches, because an empty optional is unequal to one that holds a string.
        for (size_t i = 0; i < scene.outputDevices.size() && !scene.defaultOutput; ++i) {
            if (scene.outputDevices[i].uid == default_output) scene.defaultOutput = i;
        }
        if (!scene.defaultOutput) {
            return problem("defaultOutput", "names no output device's uid: " + *default_output);
        }
    }
    QUORVEL_ASSIGN_OR_RETURN(auto default_input,
                             optional_string(root, "defaultInput", "defaultInput"));
    if (default_input) {
        for (size_t i = 0; i < scene.inputDevices.size() && !scene.defaultInput; ++i) {
            // Input devices are matched by name, as they have no uid in a scene; again the first
            // match wins.
            if (scene.inputDevices[i].name == default_input) scene.defaultInput = i;
        }
        if (!scene.defaultInput) {
            return problem("defaultInput", "names no input device: " + *default_input);
        }
    }
    if (const JsonValue* faults = member(root, "faults")) {
        QUORVEL_TRY(read_faults(*faults, scene.faults));
    }
    return common::Ok{};
}

}  // namespace

// The transparent comparator of `calls` lets the string_view be looked up without building a
// string. nullopt means that the scene sets no fault for this function.
std::optional<OSStatus> SceneFaults::call(std::string_view function) const {
    auto found = calls.find(function);
    if (found == calls.end()) return std::nullopt;
    return found->second;
}

Result<AudioScene> read_audio_scene(const std::string& path) {
    const std::string context = "audio scene " + path;
    auto bytes = common::read_whole_file(path);
    // The same context goes on errors from reading, parsing and checking, so each begins with
    // "audio scene" and the path.
    if (!bytes.ok()) return std::move(bytes).error().context(context);
    auto root = common::parse_json_value(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!root.ok()) return std::move(root).error().context(context);
    AudioScene scene;
    // Source names are relative to the scene file's directory and not to the working directory, so
    // a scene can be moved together with its WAV files.
    SceneReader reader(std::filesystem::path(path).parent_path());
    Status status = reader.read(*root, scene);
    if (!status.ok()) return std::move(status).error().context(context);
    return scene;
}

}  // namespace quorvel::platform
