/*
 * Appends the newline to its own copy, so text and terminator go out together.
 */
#include "lib/protocol/host_output.h"

namespace quorvel::host {

common::Status HostOutput::write_message(std::string json) {
    json += '\n';
    QUORVEL_TRY(common::write_all(sink_, json));
    return sink_.flush();
}

}  // namespace quorvel::host
