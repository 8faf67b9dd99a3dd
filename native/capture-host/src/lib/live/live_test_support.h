#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quorvel/common/json_value.h"

namespace quorvel::host::testing_support {

// Every line of a chunk ledger, parsed; a line that is not one JSON object
// fails the test.
inline std::vector<common::JsonValue> read_ledger_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<common::JsonValue> lines;
    std::string line;
    while (std::getline(in, line)) {
        auto value = common::parse_json_value(line);
        EXPECT_TRUE(value.ok() && value->is_object()) << line.substr(0, 200);
        if (value.ok()) lines.push_back(std::move(*value));
    }
    return lines;
}

inline std::string member_text(const common::JsonValue& line, const char* key) {
    const common::JsonValue* value = line.find(key);
    if (!value) return "<missing>";
    return common::to_json_string(*value);
}

}  // namespace quorvel::host::testing_support
