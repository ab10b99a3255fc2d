// Small file helpers shared by the modules that read and write files: the
// system's text for an error number, and whole buffers to and from a descriptor.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's description of error number `err` ("No space left on device").
std::string SystemError(int err);

// Writes all of `bytes` to `fd`, going on after short writes and signals, and
// waiting while a non-blocking `fd` is full; the failure carries the system's description.
Error WriteAll(int fd, std::string_view bytes);

// Appends what `fd` holds up to its end to `out`, going on after short reads
// and signals; the failure carries the system's description.
Error ReadAll(int fd, std::string& out);

}  // namespace base
