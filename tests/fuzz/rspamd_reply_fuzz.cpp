// Fuzz target: rspamd's reply reader, and the marks it leads to: whatever the reply says,
// a marked mail keeps its body and gains exactly two header lines plus its subject's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/message.h"
#include "rspamd/marking.h"
#include "rspamd/verdict.h"

namespace {

size_t lines(std::string_view text) {
    size_t n = 0;
    for (size_t at = text.find("\r\n"); at != std::string_view::npos;
         at = text.find("\r\n", at + 2)) {
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    base::Result<rspamd::Verdict> verdict = rspamd::ParseReply(text);
    if (!verdict.ok()) {
        if (verdict.error().message().empty()) std::abort();
        return 0;
    }
    if (!(verdict->score >= -rspamd::maxScore && verdict->score <= rspamd::maxScore)) std::abort();
    static const std::string message =
        "From: a@example.com\r\nSubject: Message from example.com\r\n\r\nbody\r\nSubject: x\r\n";
    const std::string marked = rspamd::MarkMessage(message, verdict->score, verdict->subject);
    const size_t blank = marked.find("\r\n\r\n");
    if (blank == std::string::npos ||
        marked.substr(blank) != message.substr(message.find("\r\n\r\n"))) {
        std::abort();
    }
    const std::string_view headers = std::string_view(marked).substr(0, blank + 2);
    // Every header line starts a field or continues one; none is empty.
    for (size_t at = 0; at < headers.size();) {
        const size_t end = headers.find("\r\n", at);
        if (end == at) std::abort();
        at = end + 2;
    }
    std::string subject = "Message from example.com";
    if (verdict->subject) {
        if (auto safe = rspamd::SafeSubject(*verdict->subject)) subject = *safe;
    }
    if (lines(headers) != 3 + lines(mail::FoldHeader("Subject", mail::EncodeHeader(subject)))) {
        std::abort();
    }
    return 0;
}
