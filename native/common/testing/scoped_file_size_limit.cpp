/*
 * Sets the soft RLIMIT_FSIZE with SIGXFSZ ignored, and undoes both.
 */
#include "quorvel/common/testing/scoped_file_size_limit.h"

namespace quorvel::common::testing_support {

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    action_set_ = ::sigaction(SIGXFSZ, &ignore, &previous_action_) == 0;
    // On a getrlimit failure action_set_ stays true, so restore still puts the signal action back.
    if (!action_set_ || ::getrlimit(RLIMIT_FSIZE, &previous_limit_) != 0) return;
    rlimit limit = previous_limit_;
    limit.rlim_cur = rlim_t(bytes);
    limited_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() { restore(); }

void ScopedFileSizeLimit::restore() {
    // The limit goes back first, so that no write meets the earlier SIGXFSZ action while the low
    // limit holds.
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
    if (action_set_) ::sigaction(SIGXFSZ, &previous_action_, nullptr);
    limited_ = false;
    action_set_ = false;
}

}  // namespace quorvel::common::testing_support
