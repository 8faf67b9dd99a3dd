/*
 * Finds the Silero model file by trying places in a fixed order: two environment variables, the
 * program's surroundings, then the working directory. The inputs are first gathered into a
 * SileroSearchContext, and the choice is made from that context plus the file system, so a caller
 * can supply its own context. A place that does not qualify is passed over, and nullopt means that
 * none did. The UTF-8 helpers vet variable values and convert the paths that are found.
 */
#include "main/silero_model_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvel::stt {

namespace {

namespace fs = std::filesystem;

constexpr const char* MODEL_FILE_NAME = "silero-vad.onnx";

// Length of the UTF-8 sequence at `i` and whether it is well formed. An
// ill-formed one spans its maximal valid prefix (at least one byte), so each
// such run becomes one replacement character.
struct Utf8Step {
    size_t length;
    bool valid;
};

// The lead byte fixes how many continuation bytes follow and the range of the first one; that
// narrower range is what shuts out overlong forms, surrogates and values beyond Unicode. The
// caller must pass an index inside the text.
Utf8Step next_utf8_sequence(std::string_view text, size_t i) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) return {1, true};
    size_t continuation = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead == 0xE0) {
        continuation = 2;
        // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes.
        low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        continuation = 2;
    } else if (lead == 0xED) {  // no surrogates
        continuation = 2;
        high = 0x9F;
    } else if (lead == 0xF0) {
        continuation = 3;
        // F0 followed by less than 90 would encode a value below U+10000, which fits in three
        // bytes.
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        continuation = 3;
    } else if (lead == 0xF4) {  // nothing above U+10FFFF
        continuation = 3;
        high = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence; one byte is
        // skipped so that scanning moves on.
        return {1, false};
    }
    size_t length = 1;
    for (size_t k = 0; k < continuation; ++k) {
        // Text ending inside a sequence: E2 82 at the end gives length 2 and invalid, so both
        // bytes become one replacement character.
        if (i + length >= text.size()) return {length, false};
        const auto byte = static_cast<uint8_t>(text[i + length]);
        if (byte < low || byte > high) return {length, false};
        // The special range applies to the first continuation byte; later ones may be anything
        // from 80 to BF.
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return {length, true};
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = next_utf8_sequence(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = next_utf8_sequence(text, i);
        if (step.valid) {
            out.append(text.substr(i, step.length));
        } else {
            // The UTF-8 bytes of U+FFFD, so "a", FF, "b" becomes "a", U+FFFD, "b".
            out.append("\xEF\xBF\xBD");
        }
        i += step.length;
    }
    return out;
}

bool status_readable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool names_regular_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool variable_qualifies(const std::optional<std::string>& value) {
    return value && !value->empty() && is_valid_utf8(*value) && status_readable(*value);
}

// The containing directory, or nullopt for an empty path or a bare root.
std::optional<fs::path> parent_of(const fs::path& path) {
    // The parent_path of "/" is "/" again, so the root is caught here to make it count as having
    // no parent.
    if (path.relative_path().empty()) return std::nullopt;
    return path.parent_path();
}

std::optional<std::string> first_regular_file(const std::vector<fs::path>& candidates) {
    for (const fs::path& candidate : candidates) {
        if (names_regular_file(candidate)) return to_utf8_lossy(candidate.native());
    }
    return std::nullopt;
}

std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> read_program_path() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        // readlink neither terminates the text nor reports truncation. A completely filled buffer
        // is therefore ambiguous: a result of 256 bytes in 256 is read again with 512.
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
        buffer.resize(buffer.size() * 2);  // possibly truncated
    }
}

std::optional<std::string> read_working_directory() {
    // With a null buffer and size 0, getcwd allocates what it needs, and the caller has to free
    // it.
    char* path = ::getcwd(nullptr, 0);
    if (path == nullptr) return std::nullopt;
    std::string result(path);
    std::free(path);
    return result;
}

}  // namespace

SileroSearchContext current_silero_search_context() {
    // The values are matched by position, so their order must follow the members of
    // SileroSearchContext.
    return SileroSearchContext{
        read_variable("QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH"),
        read_variable("QUOR_VEL_SILERO_VAD_MODEL_PATH"),
        read_program_path(),
        read_working_directory(),
    };
}

std::optional<std::string> resolve_silero_model_path(const SileroSearchContext& context) {
    // An unset, empty, ill-formed or nonexistent value does not end the search; the next place is
    // tried.
    if (variable_qualifies(context.onnxModelPathVariable)) return context.onnxModelPathVariable;
    if (variable_qualifies(context.modelPathVariable)) return context.modelPathVariable;

    if (context.programPath) {
        if (const auto program_dir = parent_of(*context.programPath)) {
            // For the program /opt/app/bin/server this tries /opt/app/bin/silero-vad.onnx, then
            // /opt/app/Helpers/silero-vad.onnx.
            std::vector<fs::path> beside{*program_dir / MODEL_FILE_NAME};
            if (const auto bundle_dir = parent_of(*program_dir)) {
                beside.push_back(*bundle_dir / "Helpers" / MODEL_FILE_NAME);
            }
            if (auto found = first_regular_file(beside)) return found;
        }
    }

    if (!context.workingDirectory) return std::nullopt;
    const fs::path work(*context.workingDirectory);
    return first_regular_file({
        work / ".build" / "release-macos" / "Helpers" / MODEL_FILE_NAME,
        work / "native" / "stt-server-tarn" / "models" / MODEL_FILE_NAME,
    });
}

std::optional<std::string> resolve_silero_model_path() {
    return resolve_silero_model_path(current_silero_search_context());
}

}  // namespace quorvel::stt
