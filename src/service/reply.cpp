// JSON answers: {"success":true,"id":"..."} and its two shorter forms.
#include "service/reply.h"

#include <boost/beast/http/field.hpp>
#include <cstdio>

namespace contactd {

namespace {

// Standard JSON string escaping; identifiers are letters and digits, so this
// only matters if an unusual text ever reaches it.
void appendJsonString(std::string& out, const std::string& text) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// ,"pow":{"algorithm":"argon2id","difficulty":d,"solutions":k,"prefilter":b,"memory":M,
// "passes":T,"lanes":1}, with
// ,"picture":false before the closing brace where no picture goes with the captcha.
void appendChallenge(std::string& out, const puzzle::Challenge& challenge, bool picture) {
    out += ",\"pow\":{\"algorithm\":";
    appendJsonString(out, std::string(puzzle::algorithm));
    out += ",\"difficulty\":" + std::to_string(challenge.difficulty);
    out += ",\"solutions\":" + std::to_string(challenge.solutions);
    out += ",\"prefilter\":" + std::to_string(challenge.prefilter);
    out += ",\"memory\":" + std::to_string(challenge.memoryKiB);
    out += ",\"passes\":" + std::to_string(challenge.passes);
    out += ",\"lanes\":" + std::to_string(puzzle::lanes);
    if (!picture) out += ",\"picture\":false";
    out.push_back('}');
}

// The compact JSON text of `answer`, without a line break at the end.
std::string answerJson(const Answer& answer, const std::optional<puzzle::Challenge>& challenge,
                       bool picture) {
    std::string out = answer.Success ? "{\"success\":true" : "{\"success\":false";
    if (!answer.Id.empty()) {
        out += ",\"id\":";
        appendJsonString(out, answer.Id);
    }
    if (challenge) appendChallenge(out, *challenge, picture);
    out.push_back('}');
    return out;
}

}  // namespace

void Reply(http::Response& w, int code, Answer answer) {
    Reply(w, code, std::move(answer), std::nullopt);
}

void Reply(http::Response& w, int code, Answer answer,
           const std::optional<puzzle::Challenge>& challenge, bool picture) {
    w.result(static_cast<unsigned>(code));
    w.set(boost::beast::http::field::content_type, "application/json");
    w.body() = answerJson(answer, challenge, picture);
    w.prepare_payload();
}

}  // namespace contactd
