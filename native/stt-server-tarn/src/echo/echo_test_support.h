#pragma once

// Helpers shared by the echo tests: WAV files at any rate, noise and the
// pass-through model pair.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

namespace quorvel::stt::testing_support {

// A mono PCM16 WAV file holding round(sample * 32767), kept within 16 bits.
void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                     uint32_t rate);

std::vector<uint8_t> read_bytes(const std::filesystem::path& path);

// `n` samples of Gaussian noise of standard deviation `level`, drawn from
// `rng`, or from a generator seeded with `seed`.
std::vector<float> noise(size_t n, float level, std::mt19937& rng);
std::vector<float> noise(size_t n, float level, unsigned seed);

// The fixture pair whose gain is 1 everywhere: together they reproduce the
// microphone stretch.
std::filesystem::path passthrough_model_path(const char* file_name);

}  // namespace quorvel::stt::testing_support
