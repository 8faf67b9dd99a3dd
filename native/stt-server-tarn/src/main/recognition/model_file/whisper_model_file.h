#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "main/recognition/model_file/model_file_bytes.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// The ranges a model's header must lie in. The library's loader trusts
// every value it reads, so a cut or corrupt file makes it allocate without
// bound, abort or hand out a context that throws on first use. Each range
// holds every real model with a wide margin, except the vocabulary size,
// which the library's hard-wired token ids fix.
inline constexpr uint32_t WHISPER_MODEL_MAGIC = 0x67676d6c;
inline constexpr int32_t WHISPER_VOCABULARY_MIN = 51864;  // English-only models
inline constexpr int32_t WHISPER_VOCABULARY_MAX = 51866;  // 100 languages
inline constexpr int32_t WHISPER_AUDIO_CONTEXT_MAX = 4096;
inline constexpr int32_t WHISPER_TEXT_CONTEXT_MIN = 16;
inline constexpr int32_t WHISPER_TEXT_CONTEXT_MAX = 2048;
inline constexpr int32_t WHISPER_STATE_MAX = 8192;
inline constexpr int32_t WHISPER_LAYERS_MAX = 128;
inline constexpr int32_t WHISPER_MELS_MAX = 512;
// The library's 400-point FFT gives 201 frequency bins; its mel filters
// must have exactly that many.
inline constexpr int32_t WHISPER_FFT_BINS = 201;
inline constexpr uint32_t WHISPER_TOKEN_BYTES_MAX = 4096;
inline constexpr int32_t WHISPER_TENSOR_NAME_BYTES_MAX = 256;

// Where the header's ftype lies: after the magic and ten hyperparameters.
inline constexpr uint64_t WHISPER_FTYPE_OFFSET = 44;
// Where a tensor's type lies in its header: after its dimension count and
// name length.
inline constexpr uint64_t WHISPER_TENSOR_TYPE_OFFSET = 8;

// Where one tensor lies in the file.
struct WhisperTensorExtent {
    std::string name;
    uint64_t header_offset = 0;
    uint64_t data_offset = 0;
    uint64_t data_end = 0;
    // One of the large weights (the convolutions, the token embedding and
    // the layers' matrices), stored in the file type's weight type; the
    // convolutions are in f16 when the weights are quantized.
    bool weight = false;
};

// The regions of a whole model file, in file order.
struct WhisperModelFileLayout {
    int32_t ftype = 0;             // the file type plus 1000 times the quantization version
    uint64_t header_end = 0;       // magic and hyperparameters
    uint64_t mel_filters_end = 0;  // filter bank dimensions and values
    uint64_t vocabulary_end = 0;   // token count and tokens
    std::vector<WhisperTensorExtent> tensors;
};

// Walks a model file as the library's loader reads it (magic,
// hyperparameters, mel filters, vocabulary, then each tensor's header and
// data, by the sizes the loader computes) and refuses, with the reason, a
// file whose header lies outside the ranges above or that does not hold
// every tensor its header implies exactly once. Reads headers only; tensor
// data is skipped.
common::Result<WhisperModelFileLayout> check_whisper_model_file(const ModelFileBytes& file);

}  // namespace quorvel::stt
