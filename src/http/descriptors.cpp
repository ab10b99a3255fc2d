// The open-file limit and the connection cap derived from it.
#include "http/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

#include "http/limits.h"

namespace http {

std::uint64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A hard limit of "unlimited" is more than the kernel grants; the soft limit then
        // stays as it was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX
                                           : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t ConnectionCapFor(std::uint64_t descriptors) {
    if (descriptors <= reservedDescriptors + descriptorsPerConnection) return 1;
    std::uint64_t fit = (descriptors - reservedDescriptors) / descriptorsPerConnection;
    return static_cast<std::size_t>(std::min<std::uint64_t>(fit, maxConnections));
}

}  // namespace http
