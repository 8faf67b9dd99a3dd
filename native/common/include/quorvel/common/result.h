#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvel/common/error.h"

namespace quorvel::common {

// A value or an Error. Small on purpose: g++ 12 and clang 14 must both
// build it, so std::expected is not an option.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& {
        assert(!ok());
        return std::get<1>(state_);
    }
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(state_));
    }

    // On failure, wraps the error under `outer`; a value passes through.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(std::get<1>(state_)).context(std::move(outer));
    }

private:
    std::variant<T, Error> state_;
};

// Success without a value.
struct Ok {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Ok) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const Error& error() const& {
        assert(!ok());
        return *error_;
    }
    Error&& error() && {
        assert(!ok());
        return std::move(*error_);
    }

    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*error_).context(std::move(outer));
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quorvel::common

// Early return of the error of an expression yielding a Result.
#define QUORVEL_TRY(expr)                                                             \
    do {                                                                              \
        auto quorvel_try_result_ = (expr);                                            \
        if (!quorvel_try_result_.ok()) return std::move(quorvel_try_result_).error(); \
    } while (0)

#define QUORVEL_CONCAT_INNER_(a, b) a##b
#define QUORVEL_CONCAT_(a, b) QUORVEL_CONCAT_INNER_(a, b)

// Declares `lhs` from the value of a Result, or returns its error.
#define QUORVEL_ASSIGN_OR_RETURN(lhs, expr) \
    QUORVEL_ASSIGN_OR_RETURN_IMPL_(QUORVEL_CONCAT_(quorvel_result_, __LINE__), lhs, expr)
#define QUORVEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
    auto tmp = (expr);                                 \
    if (!tmp.ok()) return std::move(tmp).error();      \
    lhs = std::move(tmp).value()
