#include "main/recognition/whisper_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <whisper.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "main/recognition/model_file/f16_weight_view.h"
#include "main/recognition/model_file/model_file_bytes.h"
#include "main/recognition/model_file/whisper_model_file.h"
#include "main/recognition/whisper_exceptions.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::stt {

namespace {

using common::Error;

// Only warnings and errors are worth a line on standard error; the library's
// informational chatter (model dimensions, buffer sizes) is dropped.
void log_to_stderr(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (text == nullptr) return;
    if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
}

// The library's loader reads the checked file through this, so that it
// sees exactly the bytes that were checked: never more than the checked
// size, even when the file has grown since. Past the end it reads zeros
// and reports the end, as its own file reader does.
struct CheckedModelReader {
    explicit CheckedModelReader(const ModelFileBytes& file) : cursor(file) {}

    ModelFileCursor cursor;
    bool at_end = false;
    std::optional<Error> read_error;
};

size_t read_checked_model(void* context, void* output, size_t read_size) {
    auto& reader = *static_cast<CheckedModelReader*>(context);
    const std::span<uint8_t> out(static_cast<uint8_t*>(output), read_size);
    size_t count = 0;
    if (auto read = reader.cursor.read_some(out); read.ok()) {
        count = *read;
    } else if (!reader.read_error) {
        reader.read_error = std::move(read).error();
    }
    if (count < read_size) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), uint8_t{0});
        reader.at_end = true;
    }
    return count;
}

bool checked_model_at_end(void* context) {
    return static_cast<CheckedModelReader*>(context)->at_end;
}

void close_checked_model(void* /*context*/) {}

// Only a regular file is read as a model, and its open never blocks, so
// that a FIFO or a device cannot hold the worker.
common::Result<common::UniqueFd> open_model_file(const std::string& model_path, uint64_t& size) {
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd fd, common::open_regular_file(model_path));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Error::from_errno(errno);
    size = static_cast<uint64_t>(status.st_size);
    return fd;
}

}  // namespace

void WhisperContextDeleter::operator()(whisper_context* context) const {
    if (context != nullptr) whisper_free(context);
}

void route_whisper_logs_to_stderr() {
    // Also installs the callback for ggml.
    whisper_log_set(log_to_stderr, nullptr);
}

common::Result<WhisperContextPtr> load_whisper_context(const std::string& model_path) {
    if (model_path.find('\0') != std::string::npos) {
        return Error("model path contains a null byte");
    }
    uint64_t size = 0;
    QUORVEL_ASSIGN_OR_RETURN(const common::UniqueFd fd, open_model_file(model_path, size));
    const FdModelFileBytes file(fd.get(), size);
    QUORVEL_ASSIGN_OR_RETURN(const WhisperModelFileLayout layout, check_whisper_model_file(file));
    // An f32 model is read as f16, which the encoder's convolution needs.
    std::optional<F16WeightView> f16_view;
    if (stores_f32_weights(layout)) f16_view.emplace(file, layout);

    route_whisper_logs_to_stderr();
    CheckedModelReader reader(f16_view ? static_cast<const ModelFileBytes&>(*f16_view) : file);
    whisper_model_loader loader{};
    loader.context = &reader;
    loader.read = read_checked_model;
    loader.eof = checked_model_at_end;
    loader.close = close_checked_model;
    QUORVEL_ASSIGN_OR_RETURN(
        WhisperContextPtr context,
        catching_whisper_exceptions([&]() -> common::Result<WhisperContextPtr> {
            return WhisperContextPtr(
                whisper_init_with_params(&loader, whisper_context_default_params()));
        }));
    if (reader.read_error)
        return std::move(*reader.read_error).context("failed to read the model file");
    if (context == nullptr) return Error("whisper.cpp returned a null context");
    return context;
}

}  // namespace quorvel::stt
