// Writing whole buffers, and the system's error texts.
#include "base/file.h"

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
            return Error::Of(SystemError(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace base
