#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace quorvel::common::testing_support {

// Limits the files this process writes to `bytes` until `restore` or the
// end of the object, with SIGXFSZ ignored so that a write past the limit
// fails (EFBIG, or a short write) instead of ending the process: a full
// disk, for the writer under test.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(uint64_t bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    // Whether the limit and the ignored signal are both in place.
    bool in_place() const { return limited_; }
    // Puts back the earlier limit and signal action (once).
    void restore();

private:
    struct sigaction previous_action_ {};
    rlimit previous_limit_{};
    bool action_set_ = false;
    bool limited_ = false;
};

}  // namespace quorvel::common::testing_support
