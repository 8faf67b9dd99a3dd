#pragma once

#include <exception>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// Runs `call` (which returns a Result) over whisper.cpp and ggml, which are
// C++ inside their C interface and can throw through it (std::out_of_range,
// std::bad_alloc, std::runtime_error): an exception becomes the call's
// error, so that none ends the request, or the process.
template <typename Call>
auto catching_whisper_exceptions(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception& e) {
        return common::Error(std::string("whisper.cpp threw an exception: ") + e.what());
    } catch (...) {
        return common::Error("whisper.cpp threw an unknown exception");
    }
}

}  // namespace quorvel::stt
