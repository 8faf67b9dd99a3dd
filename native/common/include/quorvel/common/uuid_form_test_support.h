#pragma once

#include <string>

namespace quorvel::common::testing_support {

// 36 lower-case characters in the 8-4-4-4-12 form with version 4 and the
// RFC variant.
inline bool is_uuid_v4_text(const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

}  // namespace quorvel::common::testing_support
