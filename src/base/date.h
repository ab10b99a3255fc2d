// The date form that mail and HTTP headers share: "Fri, 07 Mar 2025 09:05:00 <zone>".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// `t` as English day name, day of month, month name, year and time, then `zone`
// ("GMT", or a numeric offset such as "+0100").
std::string HeaderDate(const std::tm& t, std::string_view zone);

}  // namespace base
