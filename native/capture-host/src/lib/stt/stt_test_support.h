#pragma once

// Helpers of the tests that start the real server or a stand-in server.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "lib/audio/stderr_line_writer.h"
#include "lib/protocol/native_host_request.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"

namespace quorvel::host::testing_support {

namespace fs = std::filesystem;

// jfk.wav (16 kHz) raised to 48 kHz by linear interpolation.
inline std::vector<int16_t> jfk_at_48k() {
    auto bytes = common::read_whole_file(std::string(QUORVEL_DEPS_DIR) +
                                         "/whisper.cpp/bindings/go/samples/jfk.wav");
    EXPECT_TRUE(bytes.ok());
    if (!bytes.ok()) return {};
    const std::vector<int16_t> at_16k = common::decode_pcm16_le(std::span(*bytes).subspan(44));
    std::vector<int16_t> at_48k;
    at_48k.reserve(at_16k.size() * 3);
    for (size_t i = 0; i < at_16k.size(); ++i) {
        const int a = at_16k[i];
        const int b = i + 1 < at_16k.size() ? at_16k[i + 1] : a;
        for (int k = 0; k < 3; ++k) at_48k.push_back(static_cast<int16_t>(a + (b - a) * k / 3));
    }
    return at_48k;
}

// Shell lines of a stand-in server that write the JSON in $reply as one
// frame: its length in four big-endian bytes, then the text.
inline const std::string SEND_REPLY_FRAME =
    "n=${#reply}\n"
    "printf \"$(printf '\\\\%03o\\\\%03o\\\\%03o\\\\%03o' $((n >> 24 & 255)) "
    "$((n >> 16 & 255)) $((n >> 8 & 255)) $((n & 255)))%s\" \"$reply\"\n";

// The end of a stand-in's `case` on the command that set $body: the reply
// with the request's id and that body as one frame, and the end of the
// stand-in after it answered shutdown.
inline const std::string REPLY_WITH_BODY_THEN_END_AT_SHUTDOWN =
    "  esac\n"
    "  reply=\"{\\\"version\\\":4,\\\"id\\\":\\\"$id\\\",$body}\"\n" +
    SEND_REPLY_FRAME + "  [ \"$command\" = shutdown ] && exit 0\n";

// Shell lines of a stand-in server that reads request frames until its input
// ends. Each payload goes to the file `scratch` followed by "-" and the
// shell's pid; then $id, $command and $session hold its id, command and
// session id (taken from its first 300 bytes), and `on_request` runs, which
// may answer with SEND_REPLY_FRAME.
inline std::string for_each_request(const std::string& scratch, const std::string& on_request) {
    return "while :; do\n"
           "  set -- $(dd bs=4 count=1 iflag=fullblock 2>/dev/null | od -An -tu1)\n"
           "  [ $# -eq 4 ] || exit 0\n"
           "  size=$(( ($1 << 24) + ($2 << 16) + ($3 << 8) + $4 ))\n"
           "  dd bs=$size count=1 iflag=fullblock of='" +
           scratch +
           "'-$$ 2>/dev/null\n"
           "  head=$(head -c 300 '" +
           scratch +
           "'-$$)\n"
           "  id=${head#*\\\"id\\\":\\\"}; id=${id%%\\\"*}\n"
           "  command=${head#*\\\"command\\\":\\\"}; command=${command%%\\\"*}\n"
           "  session=${head#*\\\"sessionID\\\":\\\"}; session=${session%%\\\"*}\n" +
           on_request + "done\n";
}

// The body of a stand-in server that answers its first request frame with
// success and then runs `then` (for example "cat >/dev/null" to read on and
// never answer again, while the shell keeps the output pipe open).
inline std::string answer_first_request_then(const std::string& then) {
    return "set -- $(dd bs=4 count=1 iflag=fullblock 2>/dev/null | od -An -tu1)\n"
           "[ $# -eq 4 ] || exit 0\n"
           "size=$(( ($1 << 24) + ($2 << 16) + ($3 << 8) + $4 ))\n"
           "head=$(dd bs=$size count=1 iflag=fullblock 2>/dev/null | head -c 300)\n"
           "id=${head#*\\\"id\\\":\\\"}; id=${id%%\\\"*}\n"
           "reply=\"{\\\"version\\\":4,\\\"id\\\":\\\"$id\\\",\\\"success\\\":true}\"\n" +
           SEND_REPLY_FRAME + then + "\n";
}

inline CaptureTranscriptionConfiguration test_model_configuration() {
    CaptureTranscriptionConfiguration configuration;
    configuration.modelIdentifier = "random";
    configuration.modelPath = QUORVEL_TEST_WHISPER_MODEL;
    configuration.language = "en";
    return configuration;
}

inline std::vector<std::string> file_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The host's standard error as a file the test reads back.
class CapturedStderr {
public:
    explicit CapturedStderr(fs::path path)
        : path_(std::move(path)),
          writer_(common::UniqueFd(
              ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))) {}
    const StderrLineWriter& writer() const { return writer_; }
    // The host's own lines, without what servers forwarded.
    std::vector<std::string> host_lines() const {
        std::vector<std::string> lines;
        for (std::string& line : file_lines(path_)) {
            if (line.rfind(HOST_STDERR_PREFIX, 0) == 0) lines.push_back(std::move(line));
        }
        return lines;
    }

private:
    fs::path path_;
    StderrLineWriter writer_;
};

}  // namespace quorvel::host::testing_support
