// One write per diagnostic line.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

namespace base {

void WriteStderr(std::string_view text) {
    // A pipe or terminal takes the whole line at once; the loop only guards
    // against a signal cutting a write short.
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void LogDated(std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out(stamp, len);
    out.append(line);
    out.push_back('\n');
    WriteStderr(out);
}

bool OncePerSecond::Allow() {
    int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    int64_t last = lastSecond_.load();
    return last != second && lastSecond_.compare_exchange_strong(last, second);
}

}  // namespace base
