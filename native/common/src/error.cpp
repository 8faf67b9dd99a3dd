/*
 * Keeps an error as a list of messages, outermost first, with the root cause last. context() puts
 * a new message in front, and chain_text() and report() walk the list in that order to give one
 * line or a multi-line report.
 */
#include "quorvel/common/error.h"

#include <cstring>
#include <string>

namespace quorvel::common {

Error::Error(std::string message) : messages_{std::move(message)} {}

Error Error::context(std::string outer) const& {
    // The original stays as it was; the copy goes through the overload below.
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
}

std::string Error::chain_text() const {
    std::string text;
    for (size_t i = 0; i < messages_.size(); ++i) {
        if (i > 0) text += ": ";
        text += messages_[i];
    }
    return text;
}

std::string Error::report() const {
    std::string text = "Error: " + messages_.front() + "\n";
    const size_t causes = messages_.size() - 1;
    if (causes == 0) return text;
    text += "\nCaused by:\n";
    for (size_t i = 1; i < messages_.size(); ++i) {
        if (causes == 1) {
            text += "    " + messages_[i] + "\n";
        } else {
            std::string number = std::to_string(i - 1);
            // Right-aligns the cause's index to five columns: "0" gets four spaces and "10" gets
            // three, so the colons line up.
            text += std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": " +
                    messages_[i] + "\n";
        }
    }
    return text;
}

Error Error::from_errno(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns the text, which may not be `buffer`.
    const char* text = strerror_r(errno_value, buffer, sizeof buffer);
    return Error(std::string(text) + " (os error " + std::to_string(errno_value) + ")");
}

}  // namespace quorvel::common
