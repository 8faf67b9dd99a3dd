#pragma once

#include <span>
#include <string>

#include "quorvel/common/byte_stream.h"

namespace quorvel::host::testing_support {

// Keeps everything written to it.
class StringWriter : public common::ByteWriter {
public:
    common::Result<size_t> write_some(std::span<const char> bytes) override {
        text.append(bytes.data(), bytes.size());
        return bytes.size();
    }
    std::string text;
};

// Fails every write, as a closed pipe does.
class FailingWriter : public common::ByteWriter {
public:
    common::Result<size_t> write_some(std::span<const char>) override {
        return common::Error("Broken pipe (os error 32)");
    }
};

}  // namespace quorvel::host::testing_support
