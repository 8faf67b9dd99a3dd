#pragma once

#include <string>
#include <vector>

namespace quorvel::common {

// A failure with its chain of causes. messages()[0] is the outermost
// context; the last entry is the root cause.
class Error {
public:
    Error() = default;
    explicit Error(std::string message);

    // Wraps this error under a new outer message.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    const std::string& message() const { return messages_.front(); }
    const std::vector<std::string>& messages() const { return messages_; }

    // All messages joined by ": ", outermost first.
    std::string chain_text() const;

    // The fatal-error report: "Error: msg", then (with causes) a blank
    // line, "Caused by:" and the indented causes; ends with a line feed.
    std::string report() const;

    // An error from an errno value, with the platform's text.
    static Error from_errno(int errno_value);

private:
    std::vector<std::string> messages_{std::string()};
};

}  // namespace quorvel::common
