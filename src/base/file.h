// Small file helpers shared by the modules that write files: the system's
// text for an error number, and writing a whole buffer to a descriptor.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's description of error number `err` ("No space left on device").
std::string SystemError(int err);

// Writes all of `bytes` to `fd`, going on after short writes and signals; the
// failure carries the system's description.
Error WriteAll(int fd, std::string_view bytes);

}  // namespace base
