/*
 * A fixed table from file type to the type id, values per block and bytes per block of the large
 * weights, by which a row of 64 values in Q4_0 takes two blocks of 18 bytes.
 */
#include "main/recognition/model_file/ggml_weight_types.h"

namespace quorvel::stt {

std::optional<GgmlTypeStorage> whisper_weight_type(int32_t file_type) {
    switch (file_type) {
        case 0:
            return GGML_F32_STORAGE;
        case 1:
            return GGML_F16_STORAGE;
        case 2:
            return GgmlTypeStorage{2, 32, 18};  // Q4_0
        case 3:
            return GgmlTypeStorage{3, 32, 20};  // Q4_1
        // From here on the two numberings can differ: file type 7 is type id 8, and file type 8 is
        // type id 6.
        case 7:
            return GgmlTypeStorage{8, 32, 34};  // Q8_0
        case 8:
            return GgmlTypeStorage{6, 32, 22};  // Q5_0
        case 9:
            return GgmlTypeStorage{7, 32, 24};  // Q5_1
        case 10:
            return GgmlTypeStorage{10, 256, 84};  // Q2_K
        case 11:
            return GgmlTypeStorage{11, 256, 110};  // Q3_K
        case 12:
            return GgmlTypeStorage{12, 256, 144};  // Q4_K
        case 13:
            return GgmlTypeStorage{13, 256, 176};  // Q5_K
        case 14:
            return GgmlTypeStorage{14, 256, 210};  // Q6_K
        default:
            return std::nullopt;
    }
}

}  // namespace quorvel::stt
