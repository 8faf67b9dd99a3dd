#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::stt {

// How ggml stores one tensor type: its type id, the values one block holds
// and the bytes one block takes. A row of a tensor is a whole number of
// blocks. These mirror ggml's own type traits for the types a whisper model
// file holds, so that the model check needs no ggml; a test holds the two
// together.
struct GgmlTypeStorage {
    int32_t type = 0;
    uint32_t block_values = 1;
    uint32_t block_bytes = 4;

    friend bool operator==(const GgmlTypeStorage&, const GgmlTypeStorage&) = default;
};

inline constexpr GgmlTypeStorage GGML_F32_STORAGE{0, 1, 4};
inline constexpr GgmlTypeStorage GGML_F16_STORAGE{1, 1, 2};

// A model header's ftype is a file type plus this factor times the
// quantization version, which is at most the library's own.
inline constexpr int32_t GGML_QUANTIZATION_VERSION_FACTOR = 1000;
inline constexpr int32_t GGML_QUANTIZATION_VERSION = 2;

// The type of a model's large weights for its file type, as the library's
// loader maps it, for the file types whisper models are written with (the
// converter's F32 and F16, the quantizer's ten types); none for any other.
std::optional<GgmlTypeStorage> whisper_weight_type(int32_t file_type);

}  // namespace quorvel::stt
