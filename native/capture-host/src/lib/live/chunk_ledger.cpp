#include "lib/live/chunk_ledger.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/unique_fd.h"
#include "quorvel/common/utc_time.h"

namespace quorvel::host {

struct ChunkLedger::File {
    std::mutex mutex;
    common::UniqueFd fd;
    // Set when a holder of the mutex left it by an exception, so that its
    // line may be half written; later lines are refused.
    bool poisoned = false;
    // Set when a line's write failed, which may have left part of it (a
    // full disk); the next line first ends it.
    bool last_line_may_be_partial = false;
};

namespace {

// Marks the file poisoned when the scope holding its mutex unwinds.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(bool& poisoned)
        : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

private:
    bool& poisoned_;
    int exceptions_;
};

void write_time(common::JsonWriter& writer, double seconds) {
    if (std::isfinite(seconds)) {
        writer.f64_value(seconds);
    } else {
        writer.null_value();
    }
}

}  // namespace

common::Result<ChunkLedger> open_chunk_ledger(const std::string& path, double time_offset_seconds) {
    // A link, FIFO or device in the ledger's place is never read or written
    // through nor waited on: an empty regular file takes its place first.
    QUORVEL_TRY(common::replace_if_not_regular_file(path, {}));
    // The system's error as it is: startSession answers with it unchanged.
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd fd, common::open_regular_file_for_append(path));
    // An earlier recording's last line may have been cut short by a full
    // disk; this one's lines must not run into it.
    QUORVEL_TRY(common::end_partial_last_line(fd.get()));
    ChunkLedger ledger;
    ledger.file_ = std::make_shared<ChunkLedger::File>();
    ledger.file_->fd = std::move(fd);
    ledger.timeOffsetSeconds_ = time_offset_seconds;
    return ledger;
}

common::Status append_chunk_ledger_line(const ChunkLedger& ledger, std::string_view live_session_id,
                                        std::string_view source, uint64_t chunk_index,
                                        std::string_view status, double start_seconds,
                                        double end_seconds, uint64_t sample_count,
                                        std::optional<uint64_t> segment_count,
                                        std::optional<std::string_view> error_text) {
    std::string line;
    common::JsonWriter writer(line);
    writer.begin_object();
    writer.key("chunkID").string_value(std::string(live_session_id) + ":" + std::string(source) +
                                       ":" + std::to_string(chunk_index));
    writer.key("chunkIndex").uint_value(chunk_index);
    writer.key("endTimeSeconds");
    write_time(writer, ledger.timeOffsetSeconds_ + end_seconds);
    writer.key("error");
    if (error_text) {
        writer.string_value(*error_text);
    } else {
        writer.null_value();
    }
    writer.key("recordedAt")
        .string_value(common::format_rfc3339_utc_millis(std::chrono::system_clock::now()));
    writer.key("sampleCount").uint_value(sample_count);
    writer.key("segmentCount");
    if (segment_count) {
        writer.uint_value(*segment_count);
    } else {
        writer.null_value();
    }
    writer.key("sessionID").string_value(live_session_id);
    writer.key("source").string_value(source);
    writer.key("startTimeSeconds");
    write_time(writer, ledger.timeOffsetSeconds_ + start_seconds);
    writer.key("status").string_value(status);
    writer.end_object();
    line.push_back('\n');

    ChunkLedger::File& file = *ledger.file_;
    std::lock_guard lock(file.mutex);
    if (file.poisoned) return common::Error(std::string(CHUNK_LEDGER_POISONED_MESSAGE));
    PoisonOnUnwind poison(file.poisoned);
    if (file.last_line_may_be_partial) {
        QUORVEL_TRY(common::end_partial_last_line(file.fd.get()));
        file.last_line_may_be_partial = false;
    }
    // One write of the whole line: an appending descriptor places it in one
    // piece unless the write comes up short, and the mutex covers the rest.
    common::Status written = common::write_all(
        file.fd.get(), std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    if (!written.ok()) file.last_line_may_be_partial = true;
    return written;
}

}  // namespace quorvel::host
