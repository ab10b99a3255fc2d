// Reading the contact form's JSON request.
#pragma once

#include <string>
#include <string_view>

namespace contactd {

// The contact request, filled from the body; every field is valid UTF-8.
struct request {
    std::string Name;
    std::string Email;
    std::string Phone;
    std::string Company;
    std::string Message;
    std::string CaptchaId;
    std::string CaptchaDigits;
};

// Reads the first JSON value of `body` into `out` (which starts empty). False
// when the body is not a readable contact request.
bool readContactRequest(std::string_view body, request& out);

}  // namespace contactd
