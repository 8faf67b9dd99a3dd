#include "lib/resume/resumed_meeting.h"

namespace quorvel::host {

common::Result<ResumedMeeting> prepare_resumed_meeting(const std::string&) {
    return common::Error("resuming an earlier recording is not built yet");
}

}  // namespace quorvel::host
