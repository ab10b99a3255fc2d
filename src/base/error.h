// A small error value: empty on success, a message when an expected failure happened.
#pragma once

#include <string>
#include <utility>

namespace base {

class Error {
  public:
    Error() = default;  // success
    static Error Of(std::string message) { return Error(std::move(message)); }

    // True when this holds a failure.
    explicit operator bool() const { return failed_; }
    bool ok() const { return !failed_; }
    const std::string& message() const { return message_; }

  private:
    explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

    bool failed_ = false;
    std::string message_;
};

}  // namespace base
