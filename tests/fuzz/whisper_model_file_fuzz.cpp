// Arbitrary file bytes through the whisper model check, which stands
// between a model file and the library's loader: it must never crash, read
// outside the file or allocate by a size the file gives, and what it
// accepts must be laid out as the loader will read it.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "main/recognition/model_file/f16_weight_view.h"
#include "main/recognition/model_file/whisper_model_file.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto checked = stt::check_whisper_model_file(stt::MemoryModelFileBytes({data, size}));
    if (!checked.ok()) {
        FUZZ_CHECK(!checked.error().message().empty());
        return 0;
    }
    const stt::WhisperModelFileLayout& layout = *checked;
    FUZZ_CHECK(layout.header_end == 48);
    FUZZ_CHECK(layout.header_end < layout.mel_filters_end);
    FUZZ_CHECK(layout.mel_filters_end < layout.vocabulary_end);
    FUZZ_CHECK(!layout.tensors.empty());
    uint64_t at = layout.vocabulary_end;
    for (const stt::WhisperTensorExtent& tensor : layout.tensors) {
        FUZZ_CHECK(tensor.header_offset == at);
        FUZZ_CHECK(tensor.header_offset < tensor.data_offset);
        FUZZ_CHECK(tensor.data_offset < tensor.data_end);
        at = tensor.data_end;
    }
    // The loader ignores less than one tensor header's fixed part after
    // the last tensor.
    FUZZ_CHECK(at <= size && size - at < 12);

    // An f32 model, read as f16, is a whole f16 model of the same tensors.
    if (stt::stores_f32_weights(layout)) {
        const stt::MemoryModelFileBytes file({data, size});
        const stt::F16WeightView view(file, layout);
        auto halved = stt::check_whisper_model_file(view);
        FUZZ_CHECK(halved.ok());
        FUZZ_CHECK(!stt::stores_f32_weights(*halved));
        FUZZ_CHECK(halved->tensors.size() == layout.tensors.size());
    }
    return 0;
}
