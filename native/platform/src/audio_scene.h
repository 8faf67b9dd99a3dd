#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/platform/audio_input.h"
#include "quorvel/platform/coreaudio.h"
#include "source_reader.h"
#include "wav_source.h"

namespace quorvel::platform {

// What the taps of a scene hear and in which format.
struct SceneSystemAudio {
    double sampleRate = 48000.0;
    uint32_t channels = 2;
    SampleFormat sampleFormat = SampleFormat::F32;
    AudioFormatID formatId = kAudioFormatLinearPCM;
    uint32_t bytesPerFrame = 8;
    uint32_t framesPerCycle = 512;
    AfterEnd afterEnd = AfterEnd::Silence;
    std::shared_ptr<const WavSource> source;
};

struct SceneOutputDevice {
    AudioObjectID id = 0;
    // nullopt: the property cannot be read.
    std::optional<std::string> uid;
    std::optional<std::string> name;
    std::optional<uint32_t> transport;
    uint32_t outputStreams = 1;
    std::shared_ptr<const WavSource> source;
};

struct SceneInputDevice {
    AudioObjectID id = 0;
    std::optional<std::string> name;
    SampleFormat sampleFormat = SampleFormat::F32;
    uint32_t sampleRate = 48000;
    uint16_t channels = 1;
    uint32_t framesPerBuffer = 512;
    AfterEnd afterEnd = AfterEnd::Silence;
    std::optional<double> lostAfterSeconds;
    std::shared_ptr<const WavSource> source;
};

struct SceneFaults {
    // Status per audio-hardware function name.
    std::map<std::string, OSStatus, std::less<>> calls;
    bool tap_description_class_missing = false;
    bool tap_description_init_nil = false;
    bool tap_uid_empty = false;
    std::optional<OSStatus> tap_uid_status;
    bool aggregate_description_objects_fail = false;
    std::optional<OSStatus> device_list;
    std::optional<OSStatus> default_output_device;
    std::optional<OSStatus> default_input_device;
    std::optional<std::string> input_device_list;
    std::optional<std::string> default_input_config;
    std::optional<std::string> build_input_stream;
    std::optional<std::string> play_input_stream;

    std::optional<OSStatus> call(std::string_view function) const;
};

struct AudioScene {
    double pace = 1.0;
    // Index into outputDevices / inputDevices.
    std::optional<size_t> defaultOutput;
    std::optional<size_t> defaultInput;
    std::vector<SceneOutputDevice> outputDevices;
    SceneSystemAudio systemAudio;
    std::vector<SceneInputDevice> inputDevices;
    SceneFaults faults;
    // Above every device id: where the ids of taps and aggregate devices
    // begin.
    AudioObjectID first_free_id = 1000;
};

// Members a scene leaves out: pace 1.0; no default output or input device;
// device uid, name and transport unreadable (as when null); outputStreams 1;
// systemAudio 48000 Hz, 2 channels, F32, 'lpcm', bytesPerFrame from format
// and channels, 512 frames per cycle; input devices F32, 48000 Hz, 1
// channel, 512 frames per buffer, never lost; afterEnd "silence"; no
// source (silence). Unknown members are skipped, except in `faults`, where a
// misspelt name would silently test nothing.
//
// Reads and checks a scene file and the WAV sources it names. Errors name the
// file and the problem.
common::Result<AudioScene> read_audio_scene(const std::string& path);

}  // namespace quorvel::platform
