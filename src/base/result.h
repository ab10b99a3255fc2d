// A value or the Error that kept it from being made: how an operation that can
// fail in an expected way (a store outage, a refused file) hands back a result.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class Result {
  public:
    // Implicit both ways, so that a function returns either `value` or `Error::Of(...)`.
    Result(T value) : value_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
    Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
        assert(error_ && "a Result made from an Error must hold a failure");
    }

    bool ok() const { return value_.has_value(); }
    // The failure; empty (success) when ok().
    const Error& error() const { return error_; }

    // The value; only when ok().
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

  private:
    std::optional<T> value_;
    Error error_;
};

}  // namespace base
