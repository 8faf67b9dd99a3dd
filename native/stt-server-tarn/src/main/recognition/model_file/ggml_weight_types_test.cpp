/*
 * Compares each entry of the whisper_weight_type table, and the version constants, with what the
 * linked ggml reports.
 */
#include "main/recognition/model_file/ggml_weight_types.h"

#include <ggml.h>
#include <gtest/gtest.h>

namespace quorvel::stt {
namespace {

// The check's copy of ggml's type traits against the library it loads with.
TEST(GgmlWeightTypes, AgreeWithTheTraitsOfTheLinkedGgml) {
    EXPECT_EQ(GGML_QUANTIZATION_VERSION, GGML_QNT_VERSION);
    EXPECT_EQ(GGML_QUANTIZATION_VERSION_FACTOR, GGML_QNT_VERSION_FACTOR);
    EXPECT_EQ(GGML_F32_STORAGE.type, GGML_TYPE_F32);
    EXPECT_EQ(GGML_F16_STORAGE.type, GGML_TYPE_F16);
    int accepted = 0;
    // The range takes in a negative value, the gap from 4 to 6 and numbers past 14, not just the
    // accepted ones.
    for (int32_t file_type = -1; file_type < 64; ++file_type) {
        const std::optional<GgmlTypeStorage> ours = whisper_weight_type(file_type);
        if (!ours) continue;
        ++accepted;
        const ggml_type theirs = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(file_type));
        EXPECT_EQ(ours->type, theirs) << file_type;
        EXPECT_EQ(ours->block_values, ggml_blck_size(theirs)) << file_type;
        EXPECT_EQ(ours->block_bytes, ggml_type_size(theirs)) << file_type;
    }
    // Rejected file types are skipped above, so without this count a table that lost entries would
    // still pass. The twelve are 0 to 3 and 7 to 14.
    EXPECT_EQ(accepted, 12);
}

}  // namespace
}  // namespace quorvel::stt
