// What the server adds to every answer, and its own plain-text answers.
#include "http/answer.h"

#include <string_view>

#include "base/date.h"

namespace http {
namespace bhttp = boost::beast::http;

namespace {

// Beast 1.81 has no phrase for these registered codes.
std::string_view missingReason(unsigned code) {
    switch (code) {
        case 103:
            return "Early Hints";
        case 418:
            return "I'm a teapot";
        case 425:
            return "Too Early";
        default:
            return {};
    }
}

// FinishAnswer strips the body and Content-Length for these: every 1xx, 204 and 304.
bool carriesNoBody(unsigned code) {
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// One per thread, so no lock is needed; the -1 start makes a thread's first answer format the
// date.
struct DateCache {
    std::time_t second = -1;
    std::string text;
};

}  // namespace

// The local table goes first because int_to_status turns a code Beast does not list into unknown,
// whose phrase is the marker tested below: 299 gives "status code 299".
std::string ReasonPhrase(unsigned code) {
    std::string_view reason = missingReason(code);
    if (reason.empty()) reason = bhttp::obsolete_reason(bhttp::int_to_status(code));
    if (reason == "<unknown-status>") return "status code " + std::to_string(code);
    return std::string(reason);
}

std::string HttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return base::HeaderDate(tm, "GMT");
}

void FinishAnswer(Response& w) {
    if (w.find(bhttp::field::date) == w.end()) {
        // Formatting the date is the costliest part of a small answer; once a second is enough.
        thread_local DateCache cache;
        std::time_t now = std::time(nullptr);
        // Compared for inequality, so a clock set back also renews the text.
        if (now != cache.second) {
            cache.second = now;
            cache.text = HttpDate(now);
        }
        w.set(bhttp::field::date, cache.text);
    }
    unsigned code = w.result_int();
    // A phrase the handler set itself does not match the marker and stays.
    if (w.reason() == "<unknown-status>") w.reason(ReasonPhrase(code));
    // The body is always complete here, so its length is known: never chunked.
    w.erase(bhttp::field::transfer_encoding);
    if (carriesNoBody(code)) {
        w.body().clear();
        w.erase(bhttp::field::content_length);
        return;
    }
    // Set for an empty body too, and for HEAD, where SerializeAnswer leaves the body out but the
    // length still tells its size.
    w.content_length(w.body().size());
}

void SerializeAnswer(const Response& w, bool headerOnly, std::string& out) {
    out.append(w.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    unsigned code = w.result_int();
    // Exactly three digits: 404 gives 404 / 100 % 10 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4.
    char digits[3] = {static_cast<char>('0' + code / 100 % 10),
                      static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10)};
    out.append(digits, 3);
    out.push_back(' ');
    out.append(w.reason());
    out.append("\r\n");
    for (const auto& field : w) {
        out.append(field.name_string());
        out.append(": ");
        out.append(field.value());
        out.append("\r\n");
    }
    out.append("\r\n");
    if (!headerOnly) out.append(w.body());
}

// Sends `body` as given; RefusalAnswer puts the code and phrase into it.
void SetTextAnswer(Response& w, unsigned code, std::string body) {
    w.result(code);
    w.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.body() = std::move(body);
}

// Date and Content-Length are still absent here, so the caller must run FinishAnswer before
// writing.
Response RefusalAnswer(bhttp::status status) {
    Response w;
    w.version(11);
    unsigned code = static_cast<unsigned>(status);
    SetTextAnswer(w, code, std::to_string(code) + " " + ReasonPhrase(code) + "\n");
    // Depends on the version set above: at 1.1 closing has to be announced with "Connection:
    // close".
    w.keep_alive(false);
    return w;
}

}  // namespace http
