/*
 * Closes the held descriptor, if there is one, before taking another.
 */
#include "quorvel/common/unique_fd.h"

#include <unistd.h>

namespace quorvel::common {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace quorvel::common
