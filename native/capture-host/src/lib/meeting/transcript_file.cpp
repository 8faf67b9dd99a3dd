#include "lib/meeting/transcript_file.h"

#include <unistd.h>

#include <cerrno>
#include <span>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/file_write.h"

namespace quorvel::host {

common::Status write_transcript_jsonl(const std::string& path,
                                      const std::vector<TranscriptSegment>& segments) {
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd fd, common::create_or_truncate_file(path));
    common::FdWriter writer(fd.get());
    std::string line;
    for (const TranscriptSegment& segment : segments) {
        line.clear();
        common::JsonWriter json(line);
        write_transcript_segment(json, segment);
        line += '\n';
        QUORVEL_TRY(common::write_all(writer, std::span<const char>(line.data(), line.size())));
    }
    if (::close(fd.release()) != 0) return common::Error::from_errno(errno);
    return common::Ok{};
}

}  // namespace quorvel::host
