/*
 * Prepares the audio file that a resumed recording builds on. The recording is first classified by
 * its opening bytes: a WAV is copied, anything else with enough data goes through afconvert, and a
 * missing one yields false without an error. The overload without a time limit derives one from
 * the file size and calls the other.
 */
#include "lib/resume/resume_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "lib/audio/audio_tool_limit.h"
#include "lib/audio/recording_export.h"
#include "quorvel/common/file_copy.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/unique_fd.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::host {

namespace {

// The lowest bit rate of an MPEG-1 Layer III frame, 32 kbit/s, in bytes.
constexpr double MP3_MIN_BYTES_PER_SECOND = 4000.0;

// Missing also covers files that cannot be opened or read, and those too short to hold audio.
enum class RecordingKind { Missing, Wav, Encoded };

// Looks at no more of the file than its first header's worth and a byte.
// A link in the recording's place is not the meeting's recording.
RecordingKind classify_recording(const std::string& path) {
    auto opened = common::open_regular_file(path, common::LinkPolicy::Refuse);
    if (!opened.ok()) return RecordingKind::Missing;
    const common::UniqueFd fd = std::move(opened).value();
    std::array<char, common::WAV_HEADER_BYTES + 1> head{};
    size_t filled = 0;
    while (filled < head.size()) {
        const ssize_t n = ::read(fd.get(), head.data() + filled, head.size() - filled);
        // A read may be interrupted or return fewer bytes than asked, so the loop goes on until
        // the buffer is full or the file ends.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return RecordingKind::Missing;
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    // The buffer is one byte longer than a header, so a file that ends with its header counts as
    // having no audio.
    if (filled <= common::WAV_HEADER_BYTES) return RecordingKind::Missing;
    return std::string_view(head.data(), 4) == "RIFF" ? RecordingKind::Wav : RecordingKind::Encoded;
}

}  // namespace

// The lowest bit rate gives the longest possible duration: 1,200,000 bytes give at most 300
// seconds, while at 128 kbit/s they last 75.
double encoded_recording_seconds_bound(uint64_t file_bytes) {
    return static_cast<double>(file_bytes) / MP3_MIN_BYTES_PER_SECOND;
}

common::Result<bool> make_resume_base(const std::string& recording_path,
                                      const std::string& base_path) {
    struct stat info {};
    // A failed stat counts as 0 bytes rather than an error, since the classification judges the
    // file for itself.
    const uint64_t bytes =
        ::stat(recording_path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return make_resume_base(recording_path, base_path,
                            audio_tool_time_limit(encoded_recording_seconds_bound(bytes)));
}

common::Result<bool> make_resume_base(const std::string& recording_path,
                                      const std::string& base_path,
                                      std::chrono::milliseconds afconvert_time_limit) {
    switch (classify_recording(recording_path)) {
        case RecordingKind::Missing:
            return false;
        case RecordingKind::Wav:
            QUORVEL_TRY(common::replace_with_copy(recording_path, base_path));
            return true;
        case RecordingKind::Encoded:
            break;
    }
    auto converted =
        run_afconvert({"-f", "WAVE", "-d", "LEI16@" + std::to_string(RESUME_BASE_SAMPLE_RATE), "-c",
                       "1", recording_path, base_path},
                      base_path, afconvert_time_limit);
    // An error result keeps its cause under the launch text, while a false value becomes the
    // unreadable-recording error.
    if (!converted.ok()) return std::move(converted).error().context(AFCONVERT_LAUNCH_FAILED_TEXT);
    if (!*converted) return common::Error(RESUME_BASE_UNREADABLE_TEXT);
    return true;
}

}  // namespace quorvel::host
