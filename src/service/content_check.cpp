// The content check: the query from the envelope, the verdict's effect, the failures.
#include "service/content_check.h"

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/quote.h"
#include "mail/address.h"
#include "rspamd/marking.h"

namespace contactd {

namespace {

// Judge calls this after ruling out Failure::none, which is listed to keep the switch complete:
// with no default, a compiler can warn when an enumerator has no case. Such a value would be
// counted as invalid.
Metrics::ContentResult resultOf(rspamd::Failure failure) {
    switch (failure) {
        case rspamd::Failure::unreachable:
            return Metrics::ContentResult::unreachable;
        case rspamd::Failure::timeout:
            return Metrics::ContentResult::timeout;
        case rspamd::Failure::invalid:
        case rspamd::Failure::none:
            break;
    }
    return Metrics::ContentResult::invalid;
}

// Drop leaves through the final return, so a treatment without a case of its own would be counted
// as rejected.
Metrics::ContentResult resultOf(rspamd::Treatment treatment) {
    switch (treatment) {
        case rspamd::Treatment::deliver:
            return Metrics::ContentResult::clean;
        case rspamd::Treatment::mark:
            return Metrics::ContentResult::marked;
        case rspamd::Treatment::drop:
            break;
    }
    return Metrics::ContentResult::rejected;
}

// The address part of a header value, as the mail-out reads its envelope.
std::string addressOf(const std::string& headerValue) {
    // A value that does not parse gives an empty address instead of an error, so Judge still runs
    // the check, with an empty sender.
    base::Result<mail::Address> parsed = mail::ParseAddress(headerValue);
    return parsed.ok() ? parsed->spec : std::string();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string ForwardedAddress(std::string_view value) {
    // Without a comma the whole value is the candidate. Of "a, b " the part after the last comma
    // is " b ", and the two loops below leave "b" for the address test.
    const size_t comma = value.rfind(',');
    if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    return base::IsIpAddress(value) ? std::string(value) : std::string();
}

std::string MessageIdOf(std::string_view message) {
    const size_t end = message.find("\r\n\r\n");
    // The block keeps the last header's own CRLF (end + 2), so the search for a line end in the
    // loop succeeds for each line. Without a blank line in the message the block is empty and the
    // result is "".
    const std::string_view headers = message.substr(0, end == std::string_view::npos ? 0 : end + 2);
    constexpr std::string_view name = "message-id:";
    for (size_t at = 0; at < headers.size();) {
        const size_t lineEnd = headers.find("\r\n", at);
        const std::string_view line = headers.substr(at, lineEnd - at);
        // A line must be longer than the name to hold a value; this also keeps line[i] in range
        // below.
        if (line.size() > name.size()) {
            bool same = true;
            for (size_t i = 0; i < name.size() && same; ++i) {
                same =
                    static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == name[i];
            }
            if (same) {
                std::string_view value = line.substr(name.size());
                while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
                return std::string(value);
            }
        }
        at = lineEnd + 2;
    }
    return {};
}

ContentCheck::ContentCheck(Settings settings, Metrics& metrics)
    : settings_(std::move(settings)), metrics_(metrics) {
    // Registers the check's metrics, so a process that builds no ContentCheck does not expose
    // them. `metrics` is held by reference and must outlive this object.
    metrics_.EnableContentCheck();
}

std::string ContentCheck::ClientAddress(const http::Request& r) const {
    if (settings_.clientAddressHeader.empty()) return {};
    const auto found = r.find(settings_.clientAddressHeader);
    if (found == r.end()) return {};
    return ForwardedAddress(std::string_view(found->value().data(), found->value().size()));
}

// The coroutine holds `envelope` by reference across the scan, so the caller must keep it alive
// until the awaitable completes; the address is its own copy.
boost::asio::awaitable<ContentCheck::Decision> ContentCheck::Judge(mail::Envelope& envelope,
                                                                   std::string clientAddress) {
    rspamd::Query query;
    query.from = addressOf(envelope.from);
    // Every receiver of the form, as the mail-out names them in RCPT TO.
    if (base::Result<std::vector<mail::Address>> to = mail::ParseAddressList(envelope.to);
        to.ok()) {
        for (mail::Address& receiver : *to) query.rcpt.push_back(std::move(receiver.spec));
    }
    query.helo = settings_.helo;
    query.queueId = MessageIdOf(envelope.data);
    query.ip = std::move(clientAddress);

    const auto start = std::chrono::steady_clock::now();
    const rspamd::Outcome outcome =
        co_await rspamd::Check(settings_.server, std::move(query), envelope.data);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (outcome.failure != rspamd::Failure::none) {
        metrics_.ContentChecked(resultOf(outcome.failure), elapsed);
        reportFailure(outcome);
        // A scan without a verdict lets the mail through with its data untouched.
        co_return Decision::deliver;
    }
    const rspamd::Treatment treatment = rspamd::TreatmentOf(outcome.verdict.action);
    metrics_.ContentChecked(resultOf(treatment), elapsed);
    if (treatment == rspamd::Treatment::drop) co_return Decision::drop;
    if (treatment == rspamd::Treatment::mark) {
        // The message is replaced only here, after the scan has finished reading it.
        envelope.data =
            rspamd::MarkMessage(envelope.data, outcome.verdict.score, outcome.verdict.subject);
    }
    co_return Decision::deliver;
}

void ContentCheck::reportFailure(const rspamd::Outcome& outcome) {
    // A suppressed line loses no figure, since Judge counts the failure before it calls this.
    if (!failureLog_.Allow()) return;
    base::WriteStderr(
        "rspamd: no verdict, the mail goes unmarked: " + base::OneLine(outcome.error) + "\n");
}

}  // namespace contactd
