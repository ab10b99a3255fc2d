// Reading the operating system's random source.
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace base {

void FillRandom(uint8_t* buf, size_t size, const char* context) {
    // One getrandom call for the whole size, repeated only for the rest when a
    // call returns fewer bytes.
    while (size > 0) {
        ssize_t n = ::getrandom(buf, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;  // interrupted before any byte: not a failure
            throw std::runtime_error(std::string(context) + std::strerror(errno));
        }
        if (n == 0) throw std::runtime_error(std::string(context) + "unexpected end of data");
        buf += n;
        size -= static_cast<size_t>(n);
    }
}

std::vector<uint8_t> RandomBytes(size_t size, const char* context) {
    std::vector<uint8_t> bytes(size);
    FillRandom(bytes.data(), bytes.size(), context);
    return bytes;
}

}  // namespace base
