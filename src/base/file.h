// Small file helpers shared by the modules that read and write files: the
// system's text for an error number, and whole buffers to and from a descriptor.
#pragma once

#include <sys/types.h>

#include <functional>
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

// Where a ReplaceFile failed, as the kind of its error.
inline constexpr int replaceOpenFailed = 0;  // the temporary file could not be made
inline constexpr int replaceFillFailed = 1;  // `fill` failed, or closing the file did
inline constexpr int replaceSaveFailed = 2;  // fsync or the rename did

// Writes a file as one step: `temporary` (relative to directory `dirFd`, or a
// path with AT_FDCWD) is made afresh, filled by `fill` through its descriptor,
// and renamed to `name`, so that readers see the old file or the whole new one.
// With `durable`, the file is synced before the rename and the directory after
// it, so that a crash leaves it whole or absent. On failure (or an exception
// from `fill`) the temporary file is removed; the error carries the system's
// description and one of the kinds above.
Error ReplaceFile(int dirFd, const std::string& temporary, const std::string& name, mode_t mode,
                  bool durable, const std::function<Error(int fd)>& fill);

}  // namespace base
