#include "lib/resume/resumed_artifacts.h"

namespace quorvel::host {

common::Result<uint64_t> finalize_resumed_artifacts(const ArtifactPaths&, const ResumeInfo&,
                                                    std::vector<TranscriptSegment>&, bool) {
    return common::Error("resuming an earlier recording is not built yet");
}

}  // namespace quorvel::host
