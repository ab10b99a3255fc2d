// The contact form's endpoint: 405, 400, 418, 500 while the captcha store is
// unreachable, or the mail-out's 400 / 200.
#include "service/contact_endpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/quote.h"
#include "captcha/store.h"
#include "service/captcha_endpoint.h"
#include "service/contact_mail.h"
#include "service/contact_request.h"
#include "service/reply.h"

namespace contactd {

namespace {

// Accepted lengths in bytes of the decoded UTF-8 text, both ends included.
constexpr size_t maxNameLen = 200;
constexpr size_t maxEmailLen = 200;
constexpr size_t maxPhoneLen = 200;
constexpr size_t maxCompanyLen = 200;
constexpr size_t maxMessageLen = 10000;

bool lengthsAccepted(const request& req) {
    auto within = [](const std::string& s, size_t min, size_t max) {
        return s.size() >= min && s.size() <= max;
    };
    return within(req.Name, 1, maxNameLen) && within(req.Email, 1, maxEmailLen) &&
           req.Phone.size() <= maxPhoneLen && req.Company.size() <= maxCompanyLen &&
           within(req.Message, 1, maxMessageLen) && !req.CaptchaId.empty() &&
           !req.CaptchaDigits.empty();
}

// The identifier was issued by this program (it passed verification), so the
// path always names a file directly inside the captcha directory.
void removeAnsweredImage(const std::string& id) {
    std::string path = imagePath(id);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    base::WriteStderr("ERROR: cannot remove captcha image " + base::Quote(path) + ": " +
                      std::strerror(errno) + "\n");
}

// The typed answer as digits, by the rules of captcha::VerifyString: digits,
// with spaces and commas skipped; nothing when another byte is in it.
std::optional<captcha::Digits> answerDigits(std::string_view typed) {
    captcha::Digits digits;
    for (char c : typed) {
        if (c >= '0' && c <= '9') {
            digits.push_back(static_cast<uint8_t>(c - '0'));
        } else if (c != ' ' && c != ',') {
            return std::nullopt;
        }
    }
    return digits;
}

// The one attempt at the answer against the shared store: a malformed or
// empty answer leaves the captcha answerable; any other spends it.
boost::asio::awaitable<base::Result<bool>> verifyShared(redis::CaptchaStore& store, std::string id,
                                                        std::string typed) {
    std::optional<captcha::Digits> answer = answerDigits(typed);
    if (!answer || answer->empty()) co_return false;
    auto entry = co_await store.Get(std::move(id), true);
    if (!entry.ok()) co_return entry.error();
    co_return *entry && !(*entry)->digits.empty() && (*entry)->digits == *answer;
}

}  // namespace

boost::asio::awaitable<void> HandleSend(http::Response& w, const http::Request& r) {
    if (r.method_string() != "POST") {
        Reply(w, 405, {});
        co_return;
    }
    request req;
    if (!readContactRequest(r.body(), req) || !lengthsAccepted(req)) {
        Reply(w, 400, {});
        co_return;
    }
    bool passed = false;
    bool storeFailed = false;
    if (redis::CaptchaStore* store = sharedStore()) {
        base::Result<bool> verdict =
            co_await verifyShared(*store, req.CaptchaId, req.CaptchaDigits);
        if (verdict.ok()) {
            passed = *verdict;
        } else {
            logStoreUnavailable(verdict.error().message());
            storeFailed = true;
        }
    } else {
        try {
            passed = captcha::VerifyString(req.CaptchaId, req.CaptchaDigits);
        } catch (const captcha::StoreUnavailable& e) {
            logStoreUnavailable(e.what());
            storeFailed = true;
        }
    }
    if (storeFailed) {
        // The answer was not judged: not 418, which would tell the visitor it was wrong.
        Reply(w, 500, {});
        co_return;
    }
    if (!passed) {
        Reply(w, 418, {});
        co_return;
    }
    removeAnsweredImage(req.CaptchaId);
    base::Error err =
        co_await sendContactMail(std::move(req.Name), std::move(req.Email), std::move(req.Phone),
                                 std::move(req.Company), std::move(req.Message));
    if (err) {
        // Server replies can span lines; the diagnostic stays one line.
        base::WriteStderr("cannot send email: " + base::OneLine(err.message()) + "\n");
        Reply(w, 400, {});
        co_return;
    }
    Reply(w, 200, {.Success = true, .Id = {}});
}

}  // namespace contactd
