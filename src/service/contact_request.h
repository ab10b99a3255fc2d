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
    std::string ProofOfWork;  // read only when asked for: the nonce of the proof of work
};

// Reads the first JSON value of `body` into `out` (which starts empty). False
// when the body is not a readable contact request.
bool readContactRequest(std::string_view body, request& out);

// The same, also telling in `honeypotFilled` whether the body holds a member
// whose key matches `honeypotKey` (an ASCII name, matched as the form's own
// keys are, regardless of case) with a value other than "" or null. With
// `proofOfWork`, the member "proofOfWork" is read into ProofOfWork as the
// other fields are; without, it is ignored as any unknown member is.
bool readContactRequest(std::string_view body, request& out, std::string_view honeypotKey,
                        bool& honeypotFilled, bool proofOfWork = false);

// True when `key` selects one of the request's fields (exactly or regardless of
// case), "proofOfWork" among them with `proofOfWork`.
bool IsContactRequestKey(std::string_view key, bool proofOfWork = false);

}  // namespace contactd
