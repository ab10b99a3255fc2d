// Header dates with the English day and month names, whatever the locale.
#include "base/date.h"

#include <cstdio>

namespace base {

// tm_wday and tm_mon index the tables directly, so both must be filled in and in range: 0 to 6
// from Sunday, 0 to 11 from January. tm_year counts from 1900, so 125 prints as 2025.
std::string HeaderDate(const std::tm& t, std::string_view zone) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[64];
    int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d %.*s", days[t.tm_wday],
                          t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min,
                          t.tm_sec, static_cast<int>(zone.size()), zone.data());
    return std::string(out, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace base
