/*
 * Writes the files of a test's audio scene, JSON text and WAV recordings, into a scratch directory
 * and installs the audio backend loaded from such a scene. The WAV writers build the whole file in
 * memory, header first, and pass it to the same write_file() as plain text.
 */
#include "quorvel/platform/testing/scene_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quorvel/common/pcm16.h"

namespace quorvel::platform::testing_support {
namespace {

// Builds the 44-byte header of a plain WAV file. The RIFF size leaves out its own first 8 bytes,
// hence 36 + data_bytes. For 100 stereo frames of 16 bits at 48000 Hz, data_bytes is 400, the RIFF
// size 436, a frame 4 bytes and the byte rate 192000.
std::vector<uint8_t> wav_header(uint16_t format, uint32_t sample_rate, uint16_t channels,
                                uint16_t bits, uint32_t data_bytes) {
    std::vector<uint8_t> h(44);
    std::memcpy(h.data(), "RIFF", 4);
    common::store_le_u32(h.data() + 4, 36 + data_bytes);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    common::store_le_u32(h.data() + 16, 16);
    common::store_le_u16(h.data() + 20, format);
    common::store_le_u16(h.data() + 22, channels);
    common::store_le_u32(h.data() + 24, sample_rate);
    common::store_le_u32(h.data() + 28, sample_rate * channels * (bits / 8));
    common::store_le_u16(h.data() + 32, static_cast<uint16_t>(channels * (bits / 8)));
    common::store_le_u16(h.data() + 34, bits);
    std::memcpy(h.data() + 36, "data", 4);
    common::store_le_u32(h.data() + 40, data_bytes);
    return h;
}

}  // namespace

// path_ is read from scratch_, so scratch_ must be declared first in the class.
SceneDirectory::SceneDirectory() : scratch_("scene"), path_(scratch_.path().string()) {}

std::string SceneDirectory::write_file(std::string_view name, std::string_view text) const {
    return scratch_.write_file(name, text).string();
}

// Format code 3 means IEEE float. The samples are interleaved, so their number covers all
// channels, and they are copied in the machine's byte order, which must be little-endian for a WAV
// file.
std::string SceneDirectory::write_f32_wav(std::string_view name, uint32_t sample_rate,
                                          uint16_t channels, std::span<const float> samples) const {
    auto bytes = wav_header(3, sample_rate, channels, 32,
                            static_cast<uint32_t>(samples.size() * sizeof(float)));
    size_t at = bytes.size();
    bytes.resize(at + samples.size() * sizeof(float));
    std::memcpy(bytes.data() + at, samples.data(), samples.size() * sizeof(float));
    return write_file(name,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string SceneDirectory::write_pcm16_wav(std::string_view name, uint32_t sample_rate,
                                            uint16_t channels,
                                            std::span<const int16_t> samples) const {
    auto bytes =
        wav_header(1, sample_rate, channels, 16, static_cast<uint32_t>(samples.size() * 2));
    common::append_pcm16_le(bytes, samples);
    return write_file(name,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ScopedAudioScene::ScopedAudioScene(const SceneDirectory& directory, std::string_view scene_json)
    : scene_path_(directory.write_file("scene.json", scene_json)) {
    auto backend = load_audio_scene_backend(scene_path_);
    if (!backend.ok()) {
        ADD_FAILURE() << "scene does not load: " << backend.error().chain_text();
        // The error is kept in the backend, so code under test meets it there and does not go on
        // with whatever backend was installed before.
        install_system_backend(make_unavailable_backend(backend.error()));
        return;
    }
    install_system_backend(std::move(backend).value());
}

// Does not bring back the earlier backend: after a scene, audio stays unavailable until another
// one is installed.
ScopedAudioScene::~ScopedAudioScene() { install_system_backend(make_unavailable_backend()); }

}  // namespace quorvel::platform::testing_support
