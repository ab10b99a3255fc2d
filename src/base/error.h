// A small error value: empty on success, a message when an expected failure happened.
#pragma once

#include <string>
#include <utility>

namespace base {

class Error {
  public:
    Error() = default;  // success
    // A failure, of a kind that callers act on: the module that makes the error
    // names its kinds (0 when it gives none).
    static Error Of(std::string message, int kind = 0) { return Error(std::move(message), kind); }

    // True when this holds a failure.
    explicit operator bool() const { return failed_; }
    bool ok() const { return !failed_; }
    const std::string& message() const { return message_; }
    int kind() const { return kind_; }

  private:
    Error(std::string message, int kind)
        : failed_(true), kind_(kind), message_(std::move(message)) {}

    bool failed_ = false;
    int kind_ = 0;
    std::string message_;
};

}  // namespace base
