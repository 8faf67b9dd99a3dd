#pragma once

#include <cstdint>
#include <vector>

#include "main/recognition/model_file/model_file_bytes.h"
#include "main/recognition/model_file/whisper_model_file.h"

namespace quorvel::stt {

// True for a model whose large weights are stored in f32 (file type 0).
// The library loads such a model, but its encoder's convolution runs only
// on f16 weights and aborts the process on the first recognition.
bool stores_f32_weights(const WhisperModelFileLayout& layout);

// An f32 model read as the f16 model the converter writes for the same
// weights: file type 1 in the header, each large weight's type 1 and its
// values rounded to the nearest f16; every other byte as in the file. The
// library then takes its f16 path, the one every published model runs.
// Reads convert through a small fixed buffer; the file and the layout it
// was checked to have are borrowed.
class F16WeightView : public ModelFileBytes {
public:
    F16WeightView(const ModelFileBytes& file, const WhisperModelFileLayout& layout);

    uint64_t size() const override { return size_; }
    common::Status read_at(uint64_t offset, std::span<uint8_t> out) const override;

private:
    enum class Kind { Copy, Value, Halve };
    // One stretch of the view: `length` bytes from `view_offset`, copied
    // from the file at `file_offset`, a 32-bit value, or the f16 form of
    // the f32 values at `file_offset`.
    struct Region {
        uint64_t view_offset = 0;
        uint64_t length = 0;
        Kind kind = Kind::Copy;
        uint64_t file_offset = 0;
        int32_t value = 0;
    };

    void add_copy(uint64_t file_offset, uint64_t file_end);
    void add_value(int32_t value);
    void add_halved(uint64_t file_offset, uint64_t file_end);
    common::Status read_halved(const Region& region, uint64_t from, std::span<uint8_t> out) const;

    const ModelFileBytes& file_;
    std::vector<Region> regions_;
    uint64_t size_ = 0;
};

// IEEE half precision of `value`, rounded to nearest, ties to even;
// overflow gives infinity and a NaN stays a NaN.
uint16_t f32_to_f16_bits(float value);

}  // namespace quorvel::stt
