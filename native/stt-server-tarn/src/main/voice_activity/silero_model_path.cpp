/*
 * Finds the voice activity model on disk by trying places in a fixed order and returning the first
 * that qualifies. Reading the process is split from searching, so the search depends only on the
 * context it is given and on the file system. The variables are held to a looser test than the
 * built-in candidates, which must be regular files.
 */
#include "main/voice_activity/silero_model_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quorvel/common/executable_path.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::stt {

namespace {

namespace fs = std::filesystem;

constexpr const char* MODEL_FILE_NAME = "silero-vad.onnx";

// Succeeds for whatever stat can reach, directories included; it does not test permission to read
// the contents.
bool status_readable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// stat follows symbolic links, so a link to a regular file passes and a dangling one does not.
bool names_regular_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool variable_qualifies(const std::optional<std::string>& value) {
    return value && !value->empty() && common::is_valid_utf8(*value) && status_readable(*value);
}

// The containing directory, or nullopt for an empty path or a bare root.
std::optional<fs::path> parent_of(const fs::path& path) {
    // Without this check the parent of "/" would be "/" again, and the search would treat the root
    // as its own bundle directory.
    if (path.relative_path().empty()) return std::nullopt;
    return path.parent_path();
}

std::optional<std::string> first_regular_file(const std::vector<fs::path>& candidates) {
    for (const fs::path& candidate : candidates) {
        // The file is tested under its native bytes; only the returned text has invalid UTF-8
        // replaced.
        if (names_regular_file(candidate)) return common::decode_utf8_lossy(candidate.native());
    }
    return std::nullopt;
}

std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> read_program_path() {
    auto path = common::current_executable_path();
    if (!path.ok()) return std::nullopt;
    return std::move(path).value();
}

std::optional<std::string> read_working_directory() {
    // With a null buffer and size 0, getcwd allocates the result itself, so it has to be released
    // with free.
    char* path = ::getcwd(nullptr, 0);
    if (path == nullptr) return std::nullopt;
    std::string result(path);
    std::free(path);
    return result;
}

}  // namespace

SileroSearchContext current_silero_search_context() {
    return SileroSearchContext{
        read_variable("QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH"),
        read_variable("QUOR_VEL_SILERO_VAD_MODEL_PATH"),
        read_program_path(),
        read_working_directory(),
    };
}

std::optional<std::string> resolve_silero_model_path(const SileroSearchContext& context) {
    if (variable_qualifies(context.onnx_model_path_variable))
        return context.onnx_model_path_variable;
    if (variable_qualifies(context.model_path_variable)) return context.model_path_variable;

    if (context.program_path) {
        if (const auto program_dir = parent_of(*context.program_path)) {
            std::vector<fs::path> beside{*program_dir / MODEL_FILE_NAME};
            // For /App/Contents/MacOS/server this gives /App/Contents, hence
            // /App/Contents/Helpers. For /server the program directory is the root, so only the
            // place beside the program is tried.
            if (const auto bundle_dir = parent_of(*program_dir)) {
                beside.push_back(*bundle_dir / "Helpers" / MODEL_FILE_NAME);
            }
            if (auto found = first_regular_file(beside)) return found;
        }
    }

    if (!context.working_directory) return std::nullopt;
    const fs::path work(*context.working_directory);
    return first_regular_file({
        work / ".build" / "release-macos" / "Helpers" / MODEL_FILE_NAME,
        work / "native" / "stt-server-tarn" / "models" / MODEL_FILE_NAME,
    });
}

std::optional<std::string> resolve_silero_model_path() {
    return resolve_silero_model_path(current_silero_search_context());
}

}  // namespace quorvel::stt
