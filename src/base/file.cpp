// Reading and writing whole buffers, files replaced in one step, and the system's error texts.
#include "base/file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

std::string SystemError(int err) { return std::strerror(err); }

Error WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // A descriptor someone made non-blocking: wait until it takes more.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
                // No time limit on the wait. When poll reports an error condition on the
                // descriptor, the next write fetches the actual errno.
                if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return Error::Of(SystemError(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// On failure `out` keeps the bytes read so far. Unlike WriteAll, an empty non-blocking descriptor
// is an error here, not a wait.
Error ReadAll(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::Of(SystemError(errno));
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

Error ReplaceFile(int dirFd, const std::string& temporary, const std::string& name, mode_t mode,
                  bool durable, const std::function<Error(int fd)>& fill) {
    // O_EXCL makes an existing `temporary` a failure, and that return comes before any unlink, so
    // a file this call did not make stays.
    int fd = ::openat(dirFd, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Error::Of(SystemError(errno), replaceOpenFailed);
    Error err;
    try {
        err = fill(fd);
    } catch (...) {
        ::close(fd);
        ::unlinkat(dirFd, temporary.c_str(), 0);
        throw;
    }
    int kind = replaceFillFailed;
    if (!err && durable && ::fsync(fd) != 0) {
        err = Error::Of(SystemError(errno));
        kind = replaceSaveFailed;
    }
    // Closes even after a failure, but the first error wins. A close failure keeps the fill kind.
    if (::close(fd) != 0 && !err) err = Error::Of(SystemError(errno));
    if (!err && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        err = Error::Of(SystemError(errno));
        kind = replaceSaveFailed;
    }
    // Rebuilt so that the kind tells the failed stage; a kind set by `fill` is dropped.
    if (err) {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return Error::Of(err.message(), kind);
    }
    // The rename has already happened: on this failure `name` holds the new content.
    if (durable && ::fsync(dirFd) != 0) return Error::Of(SystemError(errno), replaceSaveFailed);
    return {};
}

}  // namespace base
