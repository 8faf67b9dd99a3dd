/*
 * Changes an environment variable in the constructor and puts the earlier state back in the
 * destructor. Objects for the same name must end in reverse order of their making.
 */
#include "quorvel/common/testing/scoped_environment_variable.h"

#include <stdlib.h>

#include <utility>

namespace quorvel::common::testing_support {
namespace {

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     std::optional<std::string> value)
    : name_(std::move(name)) {
    // Copied before the change, since setenv may invalidate getenv's pointer. An empty value still
    // counts as set.
    if (const char* old = ::getenv(name_.c_str())) previous_ = old;
    set_or_unset(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { set_or_unset(name_, previous_); }

}  // namespace quorvel::common::testing_support
