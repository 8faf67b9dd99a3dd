/*
 * Presents an f32 whisper model as its f16 counterpart without rewriting the file. The constructor
 * walks the checked layout once and builds a list of regions, each a stretch copied from the file,
 * a replaced 32-bit field or a tensor to convert, and adds up size_ as it goes. After that,
 * read_at finds the regions a request touches and fills the buffer piece by piece, handing
 * converted stretches to read_halved, which rounds each value with f32_to_f16_bits. The regions
 * must lie end to end in view order, because the lookup is a binary search.
 */
#include "main/recognition/model_file/f16_weight_view.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "main/recognition/model_file/ggml_weight_types.h"

namespace quorvel::stt {

namespace {

constexpr int32_t F32_FILE_TYPE = 0;
constexpr int32_t F16_FILE_TYPE = 1;
// f32 values converted per read of the file.
constexpr size_t CONVERT_VALUES = 4096;

}  // namespace

bool stores_f32_weights(const WhisperModelFileLayout& layout) {
    // The remainder drops the quantization version, so an ftype of 2000 counts as f32 just as 0
    // does.
    return layout.ftype % GGML_QUANTIZATION_VERSION_FACTOR == F32_FILE_TYPE;
}

uint16_t f32_to_f16_bits(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7fffffffu;
    // A NaN keeps its top ten mantissa bits, and 0x7e00 sets the quiet bit: 0x7f800001 would
    // otherwise shift down to a zero mantissa and turn into infinity.
    if (magnitude > 0x7f800000u) {
        return static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
    }
    // 65520 and above round to infinity.
    if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {
        // Below the smallest normal f16, 2^-14: a multiple of 2^-24, which
        // the scaling finds exactly and the default rounding rounds to
        // even; 2^-14 itself comes out as the smallest normal's bits.
        const float scaled = std::bit_cast<float>(magnitude) * 16777216.0f;
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(scaled)));
    }
    // Adds just under half an f16 step (0x1000), or exactly half when the kept part is odd, so
    // that ties go to even: 0x3f801000 gives 0x3f801fff and stays at 0x3c00, while 0x3f803000 is
    // odd, gives 0x3f804000 and becomes 0x3c02.
    const uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
    // 0x38000000 is 112 << 23, the difference between the exponent biases 127 and 15: 1.0f,
    // 0x3f800000, becomes 0x3c00.
    return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

F16WeightView::F16WeightView(const ModelFileBytes& file, const WhisperModelFileLayout& layout)
    : file_(file) {
    add_copy(0, WHISPER_FTYPE_OFFSET);
    // The version part of the ftype stays as it is: 1000 becomes 1001.
    add_value(layout.ftype - F32_FILE_TYPE + F16_FILE_TYPE);
    uint64_t at = WHISPER_FTYPE_OFFSET + 4;
    // Tensors must come in file order. `at` is the first file byte not yet placed; a skipped
    // tensor leaves it alone, so that tensor's bytes go into the next copy.
    for (const WhisperTensorExtent& tensor : layout.tensors) {
        if (!tensor.weight) continue;
        const uint64_t type_offset = tensor.header_offset + WHISPER_TENSOR_TYPE_OFFSET;
        add_copy(at, type_offset);
        add_value(GGML_F16_STORAGE.type);
        // The extents and the name, between the type field and the data, are copied unchanged.
        add_copy(type_offset + 4, tensor.data_offset);
        add_halved(tensor.data_offset, tensor.data_end);
        at = tensor.data_end;
    }
    // Takes in everything after the last weight, including bytes past the last tensor.
    add_copy(at, file.size());
}

void F16WeightView::add_copy(uint64_t file_offset, uint64_t file_end) {
    // An empty stretch adds no region, so view offsets strictly increase and the lookup in read_at
    // has one answer.
    if (file_end <= file_offset) return;
    regions_.push_back({size_, file_end - file_offset, Kind::Copy, file_offset, 0});
    size_ += file_end - file_offset;
}

void F16WeightView::add_value(int32_t value) {
    regions_.push_back({size_, 4, Kind::Value, 0, value});
    size_ += 4;
}

void F16WeightView::add_halved(uint64_t file_offset, uint64_t file_end) {
    if (file_end <= file_offset) return;
    // Both offsets count file bytes: 16 bytes, four f32 values, take 8 bytes of the view.
    const uint64_t length = (file_end - file_offset) / 2;
    regions_.push_back({size_, length, Kind::Halve, file_offset, 0});
    size_ += length;
}

common::Status F16WeightView::read_at(uint64_t offset, std::span<uint8_t> out) const {
    // The last region starting at or before `offset`.
    auto region = std::upper_bound(regions_.begin(), regions_.end(), offset,
                                   [](uint64_t at, const Region& r) { return at < r.view_offset; });
    if (region != regions_.begin()) --region;
    while (!out.empty() && region != regions_.end()) {
        // Non-zero only in the first region; after that, `offset` is exactly where the next one
        // starts.
        const uint64_t from = offset - region->view_offset;
        const size_t count =
            static_cast<size_t>(std::min<uint64_t>(out.size(), region->length - from));
        const std::span<uint8_t> part = out.first(count);
        switch (region->kind) {
            case Kind::Copy:
                QUORVEL_TRY(file_.read_at(region->file_offset + from, part));
                break;
            case Kind::Value: {
                const auto value = static_cast<uint32_t>(region->value);
                const std::array<uint8_t, 4> bytes{
                    static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
                // A read may start inside the field: with `from` 3, count is 1 and only the top
                // byte is copied.
                std::memcpy(part.data(), bytes.data() + from, count);
                break;
            }
            case Kind::Halve:
                QUORVEL_TRY(read_halved(*region, from, part));
                break;
        }
        out = out.subspan(count);
        offset += count;
        ++region;
    }
    return common::Ok{};
}

common::Status F16WeightView::read_halved(const Region& region, uint64_t from,
                                          std::span<uint8_t> out) const {
    std::array<uint8_t, CONVERT_VALUES * 4> values{};
    std::array<uint8_t, CONVERT_VALUES * 2> halves{};
    while (!out.empty()) {
        // The f16 values that cover `from` onwards, as far as the buffer
        // holds; a read may start or end inside one of them.
        const uint64_t first = from / 2;
        // Rounds the end up to a whole value. With `from` 3 and 4 bytes wanted, first is 1 and
        // last is 4: values 1 to 3 make bytes 2 to 7, of which skip drops byte 2, and bytes 3 to 6
        // are written.
        const uint64_t last =
            std::min<uint64_t>((from + out.size() + 1) / 2, first + CONVERT_VALUES);
        const size_t count = static_cast<size_t>(last - first);
        QUORVEL_TRY(
            file_.read_at(region.file_offset + first * 4, std::span(values).first(count * 4)));
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* v = values.data() + i * 4;
            const uint16_t half =
                f32_to_f16_bits(std::bit_cast<float>(uint32_t{v[0]} | uint32_t{v[1]} << 8 |
                                                     uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24));
            halves[i * 2] = static_cast<uint8_t>(half);
            halves[i * 2 + 1] = static_cast<uint8_t>(half >> 8);
        }
        const size_t skip = static_cast<size_t>(from % 2);
        const size_t written = std::min(out.size(), count * 2 - skip);
        std::memcpy(out.data(), halves.data() + skip, written);
        out = out.subspan(written);
        // A full round that starts on an odd byte writes 8191 bytes, so the next one starts on a
        // whole value.
        from += written;
    }
    return common::Ok{};
}

}  // namespace quorvel::stt
