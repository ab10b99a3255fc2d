// Diagnostics on standard error: every line goes out in a single write(2), so
// lines of concurrent requests never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace base {

// Writes `text` exactly as given (callers include the line break).
void WriteStderr(std::string_view text);

// The server's own logger: "YYYY/MM/DD HH:MM:SS " in local time, `line`, a line break.
void LogDated(std::string_view line);

// Lets a line through at most once a second, so that a flood of failing
// requests cannot fill the log.
class OncePerSecond {
  public:
    bool Allow();

  private:
    std::atomic<int64_t> lastSecond_{-1};
};

}  // namespace base
