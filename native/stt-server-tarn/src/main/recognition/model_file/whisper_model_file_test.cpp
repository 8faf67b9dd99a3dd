/*
 * Runs check_whisper_model_file over one small generated model, first whole and then cut short,
 * patched in one place or extended, and compares each refusal with its exact text, so rewording a
 * message in the checker breaks these tests. The model is read from disk once and shared; the
 * fixture checks it before each test and keeps the resulting layout. Tests then take the offsets
 * to damage from that layout or from the constants below, work on a copy or on a shorter span of
 * the shared bytes, and read the outcome through reason().
 */
#include "main/recognition/model_file/whisper_model_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "main/recognition/whisper_test_model_test_support.h"
#include "quorvel/common/file_io.h"

namespace quorvel::stt {
namespace {

// The generated test model: 80 mel filters of 201 bins, 256 tokens of one
// byte, one layer on each side (7 + 15 + 4 + 24 tensors).
constexpr uint64_t HEADER_END = 4 + 11 * 4;
// HEADER_END is 48. Two 4-byte dimensions and 80 * 201 floats follow, which puts the end of the
// filters at 48 + 8 + 64320 = 64376.
constexpr uint64_t MEL_FILTERS_END = HEADER_END + 8 + 80 * 201 * 4;
// A 4-byte token count, then for each token a 4-byte length and its single byte: 64376 + 4 + 256 *
// 5 = 65660, where the first tensor header starts.
constexpr uint64_t VOCABULARY_END = MEL_FILTERS_END + 4 + 256 * (4 + 1);
constexpr size_t TENSOR_COUNT = 50;

// The static is filled on the first call and reused by every later test, so the file is read once
// per process. A failed read leaves it empty, which SetUp turns into a test failure.
const std::vector<uint8_t>& test_model() {
    static const std::vector<uint8_t> bytes = [] {
        auto read = common::read_whole_file(testing_support::whisper_test_model_path());
        return read.ok() ? *read : std::vector<uint8_t>{};
    }();
    return bytes;
}

// The byte source is a temporary that lasts until the call returns; the layout it yields holds its
// own names and plain offsets.
common::Result<WhisperModelFileLayout> check(std::span<const uint8_t> bytes) {
    return check_whisper_model_file(MemoryModelFileBytes(bytes));
}

// An accepted file gives a fixed marker in place of an error, so a test that expects a refusal
// fails with a readable mismatch.
std::string reason(std::span<const uint8_t> bytes) {
    auto checked = check(bytes);
    return checked.ok() ? "(accepted)" : checked.error().chain_text();
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Copies the value with memcpy because fields after the variable-length tensor names need not be
// aligned. There is no bounds check: offset + 4 must not exceed the size of bytes.
void put_i32(std::vector<uint8_t>& bytes, uint64_t offset, int32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

class WhisperModelFile : public ::testing::Test {
protected:
    // A fatal assertion here makes the framework skip the test body, so tests can rely on layout_
    // describing an accepted model.
    void SetUp() override {
        ASSERT_FALSE(test_model().empty()) << "the whisper test model could not be read";
        auto checked = check(test_model());
        ASSERT_TRUE(checked.ok()) << checked.error().chain_text();
        layout_ = *checked;
    }

    // The model with one field changed.
    std::vector<uint8_t> with_i32(uint64_t offset, int32_t value) const {
        // Patches a copy, since the shared bytes must stay intact for the tests that follow.
        std::vector<uint8_t> bytes = test_model();
        put_i32(bytes, offset, value);
        return bytes;
    }

    // The reference points into layout_ and stays valid as long as its tensors are not changed. An
    // unknown name fails the test without stopping it, so the first tensor is returned to keep the
    // reference valid; the list must not be empty.
    const WhisperTensorExtent& tensor(const std::string& name) const {
        for (const WhisperTensorExtent& t : layout_.tensors) {
            if (t.name == name) return t;
        }
        ADD_FAILURE() << "no tensor " << name;
        return layout_.tensors.front();
    }

    WhisperModelFileLayout layout_;
};

TEST_F(WhisperModelFile, TheWholeTestModelIsAcceptedWithItsRegionsWhereItsGeneratorPutsThem) {
    EXPECT_EQ(layout_.header_end, HEADER_END);
    EXPECT_EQ(layout_.mel_filters_end, MEL_FILTERS_END);
    EXPECT_EQ(layout_.vocabulary_end, VOCABULARY_END);
    ASSERT_EQ(layout_.tensors.size(), TENSOR_COUNT);
    EXPECT_EQ(layout_.tensors.front().name, "encoder.positional_embedding");
    EXPECT_EQ(layout_.tensors.front().header_offset, VOCABULARY_END);
    // The positional embedding: 64 x 1500 floats.
    EXPECT_EQ(layout_.tensors.front().data_end - layout_.tensors.front().data_offset,
              64u * 1500u * 4u);
    // Tensors lie back to back with no padding: each header starts at the byte where the data
    // before it ends, and the last data ends with the file.
    for (size_t i = 1; i < layout_.tensors.size(); ++i) {
        EXPECT_EQ(layout_.tensors[i].header_offset, layout_.tensors[i - 1].data_end);
    }
    EXPECT_EQ(layout_.tensors.back().data_end, test_model().size());
    const WhisperTensorExtent& embedding = tensor("decoder.token_embedding.weight");
    // The embedding has a row for each of the 51865 ids of n_vocab, although the vocabulary
    // section lists only 256 tokens. At two bytes per f16 value this is 64 * 51865 * 2 = 6638720
    // bytes.
    EXPECT_EQ(embedding.data_end - embedding.data_offset, 64u * 51865u * 2u);
}

// A download cut short, wherever it stops: inside the header, the mel
// filters, the vocabulary, any tensor's header or data, or one byte short.
TEST_F(WhisperModelFile, AModelCutAtAnyRegionBoundaryIsRefusedWithWhereItEnds) {
    const std::vector<uint8_t>& whole = test_model();
    const std::string size_of = " (the file has ";
    struct Cut {
        uint64_t size;
        std::string reason;
    };
    auto ends_inside = [&](uint64_t size, const std::string& what) {
        return Cut{size,
                   "the file ends inside " + what + size_of + std::to_string(size) + " bytes)"};
    };
    // The fixed cuts lie on both sides of the region boundaries; 32188 is half of MEL_FILTERS_END
    // and so falls amid the filter values. A cut exactly on a boundary is reported against the
    // region that would start there.
    std::vector<Cut> cuts = {
        ends_inside(0, "the magic number"),
        ends_inside(3, "the magic number"),
        ends_inside(4, "the hyperparameters"),
        ends_inside(20, "the hyperparameters"),
        ends_inside(HEADER_END - 1, "the hyperparameters"),
        ends_inside(HEADER_END, "the mel filter dimensions"),
        ends_inside(HEADER_END + 4, "the mel filter dimensions"),
        ends_inside(HEADER_END + 8, "the mel filters"),
        ends_inside(32188, "the mel filters"),
        ends_inside(MEL_FILTERS_END - 1, "the mel filters"),
        ends_inside(MEL_FILTERS_END, "the vocabulary size"),
        ends_inside(MEL_FILTERS_END + 4, "token 0 of the vocabulary"),
        ends_inside(MEL_FILTERS_END + 4 + 4, "token 0 of the vocabulary"),
        ends_inside(MEL_FILTERS_END + 4 + 5, "token 1 of the vocabulary"),
        ends_inside(VOCABULARY_END - 1, "token 255 of the vocabulary"),
    };
    // Adds seven cuts per tensor. The fixed part of a tensor header is 12 bytes (dimension count,
    // name length, type). With fewer than 12 bytes left the walk takes the tensor list as ended
    // and reports the next tensor as missing; from 12 on, it reports a header or data that was
    // begun and not finished.
    for (size_t i = 0; i < layout_.tensors.size(); ++i) {
        const WhisperTensorExtent& t = layout_.tensors[i];
        const std::string missing = "the file holds " + std::to_string(i) + " of the " +
                                    std::to_string(TENSOR_COUNT) + " tensors its header implies; " +
                                    quoted(t.name) + " is missing";
        const std::string header = "the header of tensor " + std::to_string(i) + " at byte " +
                                   std::to_string(t.header_offset);
        const std::string data = "the data of tensor " + quoted(t.name);
        cuts.push_back({t.header_offset, missing});
        cuts.push_back({t.header_offset + 11, missing});
        cuts.push_back(ends_inside(t.header_offset + 12, header));
        cuts.push_back(ends_inside(t.data_offset - 1, header));
        cuts.push_back(ends_inside(t.data_offset, data));
        cuts.push_back(ends_inside((t.data_offset + t.data_end) / 2, data));
        cuts.push_back(ends_inside(t.data_end - 1, data));
    }
    for (const Cut& cut : cuts) {
        // Taking more bytes than the span holds would be undefined, and a cut at full size would
        // not be a cut.
        ASSERT_LT(cut.size, whole.size());
        EXPECT_EQ(reason(std::span(whole).first(cut.size)), cut.reason) << "cut at " << cut.size;
    }
}

TEST_F(WhisperModelFile, AHeaderOutsideTheRangesOfRealModelsIsRefusedWithTheField) {
    // The magic fills bytes 0 to 3, so field 0 is at 4 and field 10, the ftype, at 4 + 4 * 10 =
    // 44, the same as WHISPER_FTYPE_OFFSET.
    auto field = [](int index) { return uint64_t(4 + 4 * index); };
    // Each case changes one value and leaves the rest of the model valid, so the reason can only
    // come from that value. Several pass their own check and fail against another field: 128 heads
    // do not divide a state of 64, and ftype 2012 is a known type whose blocks of 256 values do
    // not fit that state.
    const struct {
        uint64_t offset;
        int32_t value;
        const char* reason;
    } cases[] = {
        {0, 0x46464952, "the file does not start with the model magic"},
        {field(0), 0, "n_vocab 0 is outside 51864 to 51866"},
        {field(0), 51867, "n_vocab 51867 is outside 51864 to 51866"},
        {field(1), 0, "n_audio_ctx 0 is outside 1 to 4096"},
        {field(1), 4097, "n_audio_ctx 4097 is outside 1 to 4096"},
        {field(2), -64, "n_audio_state -64 is outside 1 to 8192"},
        {field(2), 8193, "n_audio_state 8193 is outside 1 to 8192"},
        {field(3), 3, "n_audio_head 3 does not divide the state of 64"},
        {field(3), 0, "n_audio_head 0 does not divide the state of 64"},
        {field(3), 128, "n_audio_head 128 does not divide the state of 64"},
        {field(4), 0, "n_audio_layer 0 is outside 1 to 128"},
        {field(4), 129, "n_audio_layer 129 is outside 1 to 128"},
        {field(5), 15, "n_text_ctx 15 is outside 16 to 2048"},
        {field(5), 2049, "n_text_ctx 2049 is outside 16 to 2048"},
        {field(6), 32, "n_text_state 32 differs from n_audio_state 64"},
        {field(7), 5, "n_text_head 5 does not divide the state of 64"},
        {field(8), -1, "n_text_layer -1 is outside 1 to 128"},
        {field(9), 0, "n_mels 0 is outside 1 to 512"},
        {field(9), 513, "n_mels 513 is outside 1 to 512"},
        {field(10), -1, "ftype -1 is no model file type"},
        {field(10), 4, "ftype 4 is no model file type"},
        {field(10), 15, "ftype 15 is no model file type"},
        {field(10), 3001, "ftype 3001 is no model file type"},
        {field(10), 2012,
         "n_audio_state 64 is not a whole number of blocks of 256 values of the weight type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reason(with_i32(c.offset, c.value)), c.reason) << c.offset << " = " << c.value;
    }
}

TEST_F(WhisperModelFile, MelFiltersAndVocabularyMustFitTheHeader) {
    // The token count is bounded by this model's own n_vocab, not by the general range: 51866
    // would be a valid n_vocab, yet it is one more than the 51865 in this header.
    const struct {
        uint64_t offset;
        int32_t value;
        std::string reason;
    } cases[] = {
        {HEADER_END, 81, "the file has 81 mel filters where n_mels is 80"},
        {HEADER_END + 4, 200, "the mel filters cover 200 frequency bins, not 201"},
        {MEL_FILTERS_END, -1, "the vocabulary's token count -1 is outside 0 to 51865"},
        {MEL_FILTERS_END, 51866, "the vocabulary's token count 51866 is outside 0 to 51865"},
        {MEL_FILTERS_END + 4, 4097, "token 0 of the vocabulary has 4097 bytes (at most 4096)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reason(with_i32(c.offset, c.value)), c.reason) << c.offset << " = " << c.value;
    }
}

TEST_F(WhisperModelFile, ATensorHeaderMustNameAnExpectedTensorOnceWithItsShapeAndType) {
    const WhisperTensorExtent& conv1_bias = tensor("encoder.conv1.bias");
    const WhisperTensorExtent& mlp = tensor("encoder.blocks.0.mlp.0.weight");
    const uint64_t conv1_at = conv1_bias.header_offset;
    const std::string conv1_header = "the header of tensor 2 at byte " + std::to_string(conv1_at);
    // Offsets from the start of a tensor header: 0 is the dimension count, 4 the name length, 8
    // the type and 12 the first dimension. Setting that dimension to 64 turns [1, 64] into [64,
    // 64]; dimensions the file does not give are shown as 1.
    const struct {
        uint64_t offset;
        int32_t value;
        std::string reason;
    } cases[] = {
        {conv1_at, 0, conv1_header + " gives 0 dimensions"},
        {conv1_at, 5, conv1_header + " gives 5 dimensions"},
        {conv1_at + 4, 0, conv1_header + " gives a name of 0 bytes"},
        {conv1_at + 4, 257, conv1_header + " gives a name of 257 bytes"},
        {conv1_at + 8, 1,
         "tensor \"encoder.conv1.bias\" has the type 1 where the header implies 0"},
        {conv1_at + 12, 64,
         "tensor \"encoder.conv1.bias\" has the shape [64, 64, 1, 1] where the header "
         "implies [1, 64, 1, 1]"},
        {mlp.header_offset + 8, 0,
         "tensor \"encoder.blocks.0.mlp.0.weight\" has the type 0 where the header implies 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reason(with_i32(c.offset, c.value)), c.reason) << c.offset << " = " << c.value;
    }

    const WhisperTensorExtent& conv2_bias = tensor("encoder.conv2.bias");
    // The name is the last part of the header and ends where the data begins, so stepping back the
    // 6 bytes of "2.bias" from data_offset lands on the digit.
    const uint64_t conv2_digit = conv2_bias.data_offset - std::strlen("2.bias");
    std::vector<uint8_t> unknown = test_model();
    // Replacing one digit keeps the name's length, so everything after it stays in place and only
    // the name is wrong.
    unknown[conv2_digit] = '7';
    EXPECT_EQ(reason(unknown), "unknown tensor \"encoder.conv7.bias\"");
    // Renamed to conv1's bias, of the same length and shape.
    std::vector<uint8_t> twice = test_model();
    // This also leaves conv2's bias absent, but the duplicate is what gets reported.
    twice[conv2_digit] = '1';
    EXPECT_EQ(reason(twice), "tensor \"encoder.conv1.bias\" appears twice");
}

TEST_F(WhisperModelFile, BytesAfterTheLastTensorCountOnlyWhenTheyStartAnotherTensor) {
    // Eleven bytes are one short of a header's fixed part, so they are ignored.
    std::vector<uint8_t> padded = test_model();
    padded.resize(padded.size() + 11, 0);
    EXPECT_TRUE(check(padded).ok()) << reason(padded);

    // The twelfth byte completes a fixed part, which is then read as a header with a dimension
    // count of 0. Tensors are numbered from 0, so the one after the 50 real ones is tensor 50.
    padded.push_back(0);
    EXPECT_EQ(reason(padded), "the header of tensor 50 at byte " +
                                  std::to_string(test_model().size()) + " gives 0 dimensions");

    // A whole second copy of a tensor is a duplicate.
    std::vector<uint8_t> repeated = test_model();
    const WhisperTensorExtent& last = layout_.tensors.back();
    // The last tensor runs to the end of the file, so copying from its header onward appends
    // exactly one whole tensor.
    repeated.insert(repeated.end(), test_model().begin() + long(last.header_offset),
                    test_model().end());
    EXPECT_EQ(reason(repeated), "tensor " + quoted(last.name) + " appears twice");
}

}  // namespace
}  // namespace quorvel::stt
