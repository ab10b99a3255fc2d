// Reading and writing whole buffers, and the system's error texts.
#include "base/file.h"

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
                if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return Error::Of(SystemError(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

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

}  // namespace base
