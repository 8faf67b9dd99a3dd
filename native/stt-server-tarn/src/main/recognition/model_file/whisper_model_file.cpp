/*
 * Checks a whisper model file's structure from front to back and records where its parts lie,
 * without looking at the values of filters or weights. The header's hyperparameters are read and
 * range-checked first, since everything after depends on them: the filter size, the vocabulary
 * limit and the full list of tensors the file has to hold. Each tensor in the file is then matched
 * by name against that list. One FieldReader runs through all the steps, so they must be called in
 * file order, and the first mismatch ends the check with an error that names the field or tensor.
 */
#include "main/recognition/model_file/whisper_model_file.h"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "main/recognition/model_file/ggml_weight_types.h"
#include "quorvel/common/debug_quote.h"

namespace quorvel::stt {

namespace {

using common::Error;
using common::Result;
using common::Status;

// The loader stops at the first tensor header it cannot read whole.
constexpr uint64_t TENSOR_HEADER_FIXED_BYTES = 12;
// Also the length of Shape, so a dimension count must be held to this before it is used as an
// index.
constexpr int32_t TENSOR_DIMENSIONS_MAX = 4;

// The fields stand in file order, because read_header fills them by position; moving one would
// silently swap values.
struct Hyperparameters {
    int32_t n_vocab;
    int32_t n_audio_ctx;
    int32_t n_audio_state;
    int32_t n_audio_head;
    int32_t n_audio_layer;
    int32_t n_text_ctx;
    int32_t n_text_state;
    int32_t n_text_head;
    int32_t n_text_layer;
    int32_t n_mels;
    int32_t ftype;
};

using Shape = std::array<int64_t, TENSOR_DIMENSIONS_MAX>;

// What the file must say about one tensor. The `weight` flag is passed on to the extent, where
// F16WeightView uses it to pick the tensors it converts.
struct ExpectedTensor {
    std::string name;
    GgmlTypeStorage type;
    Shape shape;
    bool weight = false;  // stored in the file type's weight type
};

std::string quoted(std::string_view text) {
    std::string out;
    common::append_debug_quoted(out, text);
    return out;
}

std::string shape_text(const Shape& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// Little-endian fields from the cursor. A field the file cannot supply
// leaves the reason in failure(): the read error, else the file's end.
class FieldReader {
public:
    // The size is kept only for the message in failure().
    explicit FieldReader(const ModelFileBytes& file) : cursor_(file), size_(file.size()) {}

    uint64_t offset() const { return cursor_.offset(); }
    uint64_t remaining() const { return cursor_.remaining(); }

    std::optional<uint32_t> u32() {
        std::array<uint8_t, 4> bytes{};
        if (!read(bytes)) return std::nullopt;
        return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
               uint32_t{bytes[3]} << 24;
    }
    std::optional<int32_t> i32() {
        const std::optional<uint32_t> value = u32();
        if (!value) return std::nullopt;
        return static_cast<int32_t>(*value);
    }
    // Allocates `length` bytes before reading, so the caller has to bound the length first.
    std::optional<std::string> text(size_t length) {
        std::string out(length, '\0');
        if (!read(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()))) {
            return std::nullopt;
        }
        return out;
    }
    // Refuses a count past the end, whereas the cursor's own skip would stop at the end and make a
    // truncated file look complete.
    bool skip(uint64_t count) {
        if (count > remaining()) return false;
        cursor_.skip(count);
        return true;
    }

    // Call only after a read or skip has failed: with no stored read error it takes the file's end
    // to be the cause.
    Error failure(const std::string& what) const {
        if (read_error_) return read_error_->context("failed to read " + what);
        return Error("the file ends inside " + what + " (the file has " + std::to_string(size_) +
                     " bytes)");
    }

private:
    // Checks remaining() first, because read_some returns a short count at the end of the file.
    // After this test a successful read has filled `out`, so its count needs no look.
    bool read(std::span<uint8_t> out) {
        if (out.size() > remaining()) return false;
        auto got = cursor_.read_some(out);
        if (!got.ok()) {
            read_error_ = std::move(got).error();
            return false;
        }
        return true;
    }

    ModelFileCursor cursor_;
    uint64_t size_;
    std::optional<Error> read_error_;
};

// Both limits are allowed values.
Status within(std::string_view field, int32_t value, int32_t min, int32_t max) {
    if (value >= min && value <= max) return common::Ok{};
    return Error(std::string(field) + " " + std::to_string(value) + " is outside " +
                 std::to_string(min) + " to " + std::to_string(max));
}

// The test for at least 1 comes first and keeps a zero out of the remainder. A state of 64 with 4
// heads passes; with 6 heads it leaves 4 over and is refused.
Status check_heads(std::string_view field, int32_t heads, int32_t state) {
    if (heads >= 1 && heads <= state && state % heads == 0) return common::Ok{};
    return Error(std::string(field) + " " + std::to_string(heads) +
                 " does not divide the state of " + std::to_string(state));
}

// Returns the storage type of the large weights once the header is consistent. The limits also
// bound the work that follows, such as the number of expected tensors and the products in
// tensor_data_bytes, so a new field that feeds a shape needs its own limit here.
Result<GgmlTypeStorage> check_hyperparameters(const Hyperparameters& h) {
    QUORVEL_TRY(within("n_vocab", h.n_vocab, WHISPER_VOCABULARY_MIN, WHISPER_VOCABULARY_MAX));
    QUORVEL_TRY(within("n_audio_ctx", h.n_audio_ctx, 1, WHISPER_AUDIO_CONTEXT_MAX));
    QUORVEL_TRY(within("n_audio_state", h.n_audio_state, 1, WHISPER_STATE_MAX));
    QUORVEL_TRY(check_heads("n_audio_head", h.n_audio_head, h.n_audio_state));
    QUORVEL_TRY(within("n_audio_layer", h.n_audio_layer, 1, WHISPER_LAYERS_MAX));
    QUORVEL_TRY(
        within("n_text_ctx", h.n_text_ctx, WHISPER_TEXT_CONTEXT_MIN, WHISPER_TEXT_CONTEXT_MAX));
    // The decoder's cross-attention reads the encoder's output directly.
    if (h.n_text_state != h.n_audio_state) {
        return Error("n_text_state " + std::to_string(h.n_text_state) +
                     " differs from n_audio_state " + std::to_string(h.n_audio_state));
    }
    QUORVEL_TRY(check_heads("n_text_head", h.n_text_head, h.n_text_state));
    QUORVEL_TRY(within("n_text_layer", h.n_text_layer, 1, WHISPER_LAYERS_MAX));
    QUORVEL_TRY(within("n_mels", h.n_mels, 1, WHISPER_MELS_MAX));

    // Splits the ftype into version and file type: 2007 is version 2 and file type 7, Q8_0, while
    // 3007 has too high a version. The sign is tested first because -1000 would otherwise leave a
    // remainder of 0 and pass as f32.
    const std::optional<GgmlTypeStorage> weight_type =
        h.ftype >= 0 && h.ftype / GGML_QUANTIZATION_VERSION_FACTOR <= GGML_QUANTIZATION_VERSION
            ? whisper_weight_type(h.ftype % GGML_QUANTIZATION_VERSION_FACTOR)
            : std::nullopt;
    if (!weight_type) return Error("ftype " + std::to_string(h.ftype) + " is no model file type");
    // Every weight row is a whole number of blocks of the weight type.
    if (h.n_audio_state % static_cast<int32_t>(weight_type->block_values) != 0) {
        return Error("n_audio_state " + std::to_string(h.n_audio_state) +
                     " is not a whole number of blocks of " +
                     std::to_string(weight_type->block_values) + " values of the weight type");
    }
    return *weight_type;
}

// Appends the tensors of one transformer layer: 15 for an encoder layer and 24 for a decoder
// layer, whose second attention adds nine.
void add_block(std::vector<ExpectedTensor>& out, const std::string& prefix, int64_t state,
               GgmlTypeStorage weight_type, bool cross_attention) {
    const GgmlTypeStorage f32 = GGML_F32_STORAGE;
    out.push_back({prefix + "mlp_ln.weight", f32, {state, 1, 1, 1}});
    out.push_back({prefix + "mlp_ln.bias", f32, {state, 1, 1, 1}});
    // The two mlp weights mirror each other: for a state of 64 their shapes are 64 by 256 and 256
    // by 64.
    out.push_back({prefix + "mlp.0.weight", weight_type, {state, 4 * state, 1, 1}, true});
    out.push_back({prefix + "mlp.0.bias", f32, {4 * state, 1, 1, 1}});
    out.push_back({prefix + "mlp.2.weight", weight_type, {4 * state, state, 1, 1}, true});
    out.push_back({prefix + "mlp.2.bias", f32, {state, 1, 1, 1}});
    for (const std::string attention : {"attn", "cross_attn"}) {
        // Self-attention comes first in the list, so an encoder layer stops here with that alone.
        if (attention == "cross_attn" && !cross_attention) break;
        const std::string p = prefix + attention;
        out.push_back({p + "_ln.weight", f32, {state, 1, 1, 1}});
        out.push_back({p + "_ln.bias", f32, {state, 1, 1, 1}});
        out.push_back({p + ".query.weight", weight_type, {state, state, 1, 1}, true});
        out.push_back({p + ".query.bias", f32, {state, 1, 1, 1}});
        // The key projection has no bias, so a file that brings one fails as an unknown tensor.
        out.push_back({p + ".key.weight", weight_type, {state, state, 1, 1}, true});
        out.push_back({p + ".value.weight", weight_type, {state, state, 1, 1}, true});
        out.push_back({p + ".value.bias", f32, {state, 1, 1, 1}});
        out.push_back({p + ".out.weight", weight_type, {state, state, 1, 1}, true});
        out.push_back({p + ".out.bias", f32, {state, 1, 1, 1}});
    }
}

// The tensors the loader creates for these hyperparameters, in its order,
// with the shapes (fastest dimension first) and types it gives them.
std::vector<ExpectedTensor> expected_tensors(const Hyperparameters& h,
                                             GgmlTypeStorage weight_type) {
    const GgmlTypeStorage f32 = GGML_F32_STORAGE;
    // The convolutions stay in 16 bits in every quantized model.
    const GgmlTypeStorage conv_type = weight_type == f32 ? f32 : GGML_F16_STORAGE;
    // Widened to 64 bits, so that shapes and 4 * state are computed in the type Shape holds.
    const int64_t state = h.n_audio_state;
    std::vector<ExpectedTensor> out;
    out.push_back({"encoder.positional_embedding", f32, {state, h.n_audio_ctx, 1, 1}});
    // Flagged as weights like the other large tensors, so in an f32 file the convolutions are
    // converted by F16WeightView too. Their rows of 3 values would not fill a block of any
    // quantized type.
    out.push_back({"encoder.conv1.weight", conv_type, {3, h.n_mels, state, 1}, true});
    out.push_back({"encoder.conv1.bias", f32, {1, state, 1, 1}});
    out.push_back({"encoder.conv2.weight", conv_type, {3, state, state, 1}, true});
    out.push_back({"encoder.conv2.bias", f32, {1, state, 1, 1}});
    out.push_back({"encoder.ln_post.weight", f32, {state, 1, 1, 1}});
    out.push_back({"encoder.ln_post.bias", f32, {state, 1, 1, 1}});
    for (int32_t i = 0; i < h.n_audio_layer; ++i) {
        add_block(out, "encoder.blocks." + std::to_string(i) + ".", state, weight_type, false);
    }
    out.push_back({"decoder.positional_embedding", f32, {state, h.n_text_ctx, 1, 1}});
    out.push_back({"decoder.token_embedding.weight", weight_type, {state, h.n_vocab, 1, 1}, true});
    out.push_back({"decoder.ln.weight", f32, {state, 1, 1, 1}});
    out.push_back({"decoder.ln.bias", f32, {state, 1, 1, 1}});
    for (int32_t i = 0; i < h.n_text_layer; ++i) {
        add_block(out, "decoder.blocks." + std::to_string(i) + ".", state, weight_type, true);
    }
    // The list has 11 tensors outside the layers: with 4 encoder and 4 decoder layers it comes to
    // 11 + 4 * 15 + 4 * 24 = 167.
    return out;
}

// ggml's size of a tensor: whole blocks along the first dimension.
uint64_t tensor_data_bytes(const ExpectedTensor& tensor) {
    // The division is exact because check_hyperparameters has tested the state against the block
    // size. A 64 by 64 weight in Q4_0 has rows of 64 / 32 * 18 = 36 bytes, 2304 bytes in all.
    uint64_t bytes =
        static_cast<uint64_t>(tensor.shape[0]) / tensor.type.block_values * tensor.type.block_bytes;
    for (size_t i = 1; i < tensor.shape.size(); ++i)
        bytes *= static_cast<uint64_t>(tensor.shape[i]);
    return bytes;
}

// Reads the magic and the eleven fields without judging their values; the caller must pass them to
// check_hyperparameters before using them.
Result<Hyperparameters> read_header(FieldReader& reader) {
    const std::optional<uint32_t> magic = reader.u32();
    if (!magic) return reader.failure("the magic number");
    if (*magic != WHISPER_MODEL_MAGIC) return Error("the file does not start with the model magic");
    std::array<int32_t, 11> values{};
    for (int32_t& value : values) {
        const std::optional<int32_t> read = reader.i32();
        if (!read) return reader.failure("the hyperparameters");
        value = *read;
    }
    return Hyperparameters{values[0], values[1], values[2], values[3], values[4], values[5],
                           values[6], values[7], values[8], values[9], values[10]};
}

Status read_mel_filters(FieldReader& reader, const Hyperparameters& h) {
    const std::optional<int32_t> mels = reader.i32();
    // Read only if the first field was there, so one test of `bins` covers both.
    const std::optional<int32_t> bins = mels ? reader.i32() : std::nullopt;
    if (!bins) return reader.failure("the mel filter dimensions");
    if (*mels != h.n_mels) {
        return Error("the file has " + std::to_string(*mels) + " mel filters where n_mels is " +
                     std::to_string(h.n_mels));
    }
    if (*bins != WHISPER_FFT_BINS) {
        return Error("the mel filters cover " + std::to_string(*bins) + " frequency bins, not " +
                     std::to_string(WHISPER_FFT_BINS));
    }
    // Both factors have been matched to known positive values by now; a negative one would turn
    // into a huge count in the unsigned product.
    const uint64_t bytes = uint64_t(*mels) * uint64_t(*bins) * sizeof(float);
    if (!reader.skip(bytes)) return reader.failure("the mel filters");
    return common::Ok{};
}

// Walks the token list by length alone and skips the text. The file may hold fewer tokens than
// n_vocab, even none.
Status read_vocabulary(FieldReader& reader, const Hyperparameters& h) {
    const std::optional<int32_t> count = reader.i32();
    if (!count) return reader.failure("the vocabulary size");
    // More tokens than the model's vocabulary would index past its logits.
    QUORVEL_TRY(within("the vocabulary's token count", *count, 0, h.n_vocab));
    for (int32_t i = 0; i < *count; ++i) {
        const std::optional<uint32_t> length = reader.u32();
        // A length over the limit gets its own message, while a missing one falls through to
        // failure() below. A token of zero bytes is accepted.
        if (length && *length > WHISPER_TOKEN_BYTES_MAX) {
            return Error("token " + std::to_string(i) + " of the vocabulary has " +
                         std::to_string(*length) + " bytes (at most " +
                         std::to_string(WHISPER_TOKEN_BYTES_MAX) + ")");
        }
        if (!length || !reader.skip(*length)) {
            return reader.failure("token " + std::to_string(i) + " of the vocabulary");
        }
    }
    return common::Ok{};
}

// Matches the file's tensors to the expected ones, each exactly once but in whatever order the
// file has them. The extents come back in file order, which F16WeightView relies on when it copies
// the stretches between weights.
Result<std::vector<WhisperTensorExtent>> read_tensors(FieldReader& reader,
                                                      const std::vector<ExpectedTensor>& expected) {
    // The keys are views into the names in `expected`, which must stay unchanged while the index
    // is in use.
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < expected.size(); ++i) index.emplace(expected[i].name, i);
    std::vector<bool> seen(expected.size(), false);
    std::vector<WhisperTensorExtent> extents;

    // Up to 11 leftover bytes end the loop without an error; 12 or more are read as another
    // header.
    while (reader.remaining() >= TENSOR_HEADER_FIXED_BYTES) {
        const uint64_t header_offset = reader.offset();
        const std::string what = "the header of tensor " + std::to_string(extents.size()) +
                                 " at byte " + std::to_string(header_offset);
        const std::optional<int32_t> dimensions = reader.i32();
        const std::optional<int32_t> name_length = reader.i32();
        const std::optional<int32_t> type = reader.i32();
        if (!dimensions || !name_length || !type) return reader.failure(what);
        // Must come before the extents are read, as the count drives the index into `shape`.
        if (*dimensions < 1 || *dimensions > TENSOR_DIMENSIONS_MAX) {
            return Error(what + " gives " + std::to_string(*dimensions) + " dimensions");
        }
        // Bounds the string that reader.text allocates below, and keeps a negative length from
        // becoming a huge size_t.
        if (*name_length < 1 || *name_length > WHISPER_TENSOR_NAME_BYTES_MAX) {
            return Error(what + " gives a name of " + std::to_string(*name_length) + " bytes");
        }
        // Dimensions the file leaves out count as 1, so a one-dimensional bias of 64 compares
        // equal to the expected {64, 1, 1, 1}.
        Shape shape{1, 1, 1, 1};
        for (int32_t d = 0; d < *dimensions; ++d) {
            const std::optional<int32_t> extent = reader.i32();
            if (!extent) return reader.failure(what);
            // Zero or negative extents need no test of their own: the expected shape has only
            // positive ones, so the comparison below refuses them.
            shape[static_cast<size_t>(d)] = *extent;
        }
        const std::optional<std::string> name = reader.text(static_cast<size_t>(*name_length));
        if (!name) return reader.failure(what);

        const auto found = index.find(*name);
        if (found == index.end()) return Error("unknown tensor " + quoted(*name));
        const ExpectedTensor& tensor = expected[found->second];
        // Without this a repeated tensor would give two extents, and the count in the final
        // message would no longer tell how many distinct tensors are there.
        if (seen[found->second]) return Error("tensor " + quoted(*name) + " appears twice");
        seen[found->second] = true;
        if (shape != tensor.shape) {
            return Error("tensor " + quoted(*name) + " has the shape " + shape_text(shape) +
                         " where the header implies " + shape_text(tensor.shape));
        }
        if (*type != tensor.type.type) {
            return Error("tensor " + quoted(*name) + " has the type " + std::to_string(*type) +
                         " where the header implies " + std::to_string(tensor.type.type));
        }
        const uint64_t data_offset = reader.offset();
        // The length comes from the expected shape and type, which the file's own values have just
        // been found to equal. The data follows the name directly, with no padding.
        if (!reader.skip(tensor_data_bytes(tensor))) {
            return reader.failure("the data of tensor " + quoted(*name));
        }
        // The reader now stands behind the data, so its offset is the end of this tensor and the
        // start of the next header.
        extents.push_back({*name, header_offset, data_offset, reader.offset(), tensor.weight});
    }

    // Unknown and repeated names have already failed, so only absent tensors are left to find. The
    // first one in the loader's order is reported.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (seen[i]) continue;
        return Error("the file holds " + std::to_string(extents.size()) + " of the " +
                     std::to_string(expected.size()) + " tensors its header implies; " +
                     quoted(expected[i].name) + " is missing");
    }
    return extents;
}

}  // namespace

// Each step leaves the reader where the next one starts, and the offsets noted between them become
// the section ends in the layout. A failed step returns its error at once, so a caller gets either
// a complete layout or none.
Result<WhisperModelFileLayout> check_whisper_model_file(const ModelFileBytes& file) {
    FieldReader reader(file);
    WhisperModelFileLayout layout;
    QUORVEL_ASSIGN_OR_RETURN(const Hyperparameters h, read_header(reader));
    QUORVEL_ASSIGN_OR_RETURN(const GgmlTypeStorage weight_type, check_hyperparameters(h));
    layout.ftype = h.ftype;
    layout.header_end = reader.offset();
    QUORVEL_TRY(read_mel_filters(reader, h));
    layout.mel_filters_end = reader.offset();
    QUORVEL_TRY(read_vocabulary(reader, h));
    layout.vocabulary_end = reader.offset();
    // Built only now, after the header has passed its limits, since the layer counts set the
    // length of this list.
    const std::vector<ExpectedTensor> expected = expected_tensors(h, weight_type);
    QUORVEL_ASSIGN_OR_RETURN(layout.tensors, read_tensors(reader, expected));
    return layout;
}

}  // namespace quorvel::stt
