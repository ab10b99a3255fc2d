// The parts of a connection that do not depend on its stream type.
#include "http/connection.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <vector>

#include "base/log.h"
#include "base/quote.h"

namespace http::internal {
namespace bhttp = boost::beast::http;

namespace {

// What Beast's field storage spends on each field beside its name and value: the element
// with its list and set links, the ": " and CRLF kept with the text, and the allocator's own.
constexpr std::size_t fieldOverhead = sizeof(bhttp::fields::value_type) + 4 + 16;

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
    while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
    return s;
}

// The transfer codings of all Transfer-Encoding fields in order, each with its parameters;
// empty list elements are dropped.
std::vector<std::string_view> transferCodings(const Request& r) {
    std::vector<std::string_view> codings;
    auto [begin, end] = r.equal_range(bhttp::field::transfer_encoding);
    for (auto it = begin; it != end; ++it) {
        std::string_view list = it->value();
        for (;;) {
            std::size_t comma = list.find(',');
            std::string_view element = trimOws(list.substr(0, comma));
            if (!element.empty()) codings.push_back(element);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return codings;
}

// uri-host [ ":" port ]: a registered name, an IPv4 address or a bracketed IP literal, in the
// characters those may hold. The parts' own syntax is left to whoever uses the name.
bool isHostValue(std::string_view v) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=%:[]";
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               allowed.find(c) != std::string_view::npos;
    });
}

}  // namespace

bhttp::status RefusalFor(const boost::system::error_code& ec) {
    if (ec == OverBudget()) return bhttp::status::service_unavailable;
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        return bhttp::status::unknown;  // the network's failure or a time limit
    }
    switch (static_cast<bhttp::error>(ec.value())) {
        case bhttp::error::end_of_stream:
        case bhttp::error::partial_message:
            return bhttp::status::unknown;  // the peer has gone: nobody to answer
        case bhttp::error::header_limit:
        case bhttp::error::buffer_overflow:
            return bhttp::status::request_header_fields_too_large;
        case bhttp::error::body_limit:
            return bhttp::status::payload_too_large;
        default:
            return bhttp::status::bad_request;
    }
}

boost::system::error_code OverBudget() {
    // The generic category, so that no failure of the network compares equal to it.
    return {ENOMEM, boost::system::generic_category()};
}

bhttp::status FramingRefusal(const RequestParser& parser) {
    const Request& r = parser.get();
    std::size_t hosts = r.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && r.version() >= 11)) return bhttp::status::bad_request;
    if (hosts == 1 && !isHostValue(r[bhttp::field::host])) return bhttp::status::bad_request;

    if (r.find(bhttp::field::transfer_encoding) == r.end()) return bhttp::status::unknown;
    std::vector<std::string_view> codings = transferCodings(r);
    // chunked must come last, once, without parameters, and be what the parser reads by.
    if (codings.empty() || !boost::beast::iequals(codings.back(), "chunked") || !parser.chunked()) {
        return bhttp::status::bad_request;
    }
    codings.pop_back();
    for (std::string_view coding : codings) {
        std::string_view name = trimOws(coding.substr(0, coding.find(';')));
        if (boost::beast::iequals(name, "chunked")) return bhttp::status::bad_request;
    }
    return codings.empty() ? bhttp::status::unknown : bhttp::status::not_implemented;
}

bool Reusable(const Request& r) {
    return r.keep_alive() &&
           (r.version() >= 11 || r.find(bhttp::field::transfer_encoding) == r.end());
}

bool ExpectsContinue(const Request& r) {
    auto expect = r.find(bhttp::field::expect);
    return r.version() >= 11 && expect != r.end() &&
           boost::beast::iequals(expect->value(), "100-continue");
}

bool SkipEmptyLines(boost::beast::flat_buffer& buffer) {
    for (;;) {
        std::string_view in(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (in.empty() || in == "\r") return true;
        if (in[0] == '\n') {
            buffer.consume(1);
        } else if (in.substr(0, 2) == "\r\n") {
            buffer.consume(2);
        } else {
            return false;
        }
    }
}

bool HasBareLineFeed(boost::asio::const_buffer bytes) {
    std::string_view in(static_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t at = in.find('\n'); at != std::string_view::npos; at = in.find('\n', at + 1)) {
        if (at == 0 || in[at - 1] != '\r') return true;
    }
    return false;
}

bool RequestCharge::Cover(const boost::beast::flat_buffer& buffer, std::size_t room,
                          const RequestParser& parser) {
    // A flat_buffer that lacks room grows to twice its contents, or to what was asked for.
    std::size_t bufferBytes = buffer.capacity();
    if (room > buffer.capacity() - buffer.size()) {
        bufferBytes =
            std::min(buffer.max_size(), std::max(2 * buffer.size(), buffer.size() + room));
    }
    std::size_t requestBytes = 0;
    if (parser.is_header_done()) {
        const Request& r = parser.get();
        if (fieldBytes_ == 0) {
            fieldBytes_ = fieldOverhead + r.target().size() + r.method_string().size();
            for (const auto& field : r) {
                fieldBytes_ += fieldOverhead + field.name_string().size() + field.value().size();
            }
        }
        // The body as allocated (one of known length is reserved whole when its first bytes
        // are parsed). It grows only while the parser consumes, and what the parser consumed
        // is covered before the next wait, so a growth the budget cannot take is given back
        // at once.
        requestBytes = fieldBytes_ + r.body().capacity();
    }
    return share_.Resize(bufferBytes + requestBytes);
}

Response StartAnswer(const Request& request) {
    Response answer;
    answer.version(request.version());
    answer.result(bhttp::status::ok);
    answer.keep_alive(Reusable(request));
    return answer;
}

bool EndAnswer(Response& answer, const Request& request, const Drain* drain) {
    bool keepAlive = Reusable(request) && answer.keep_alive() && !(drain && drain->Stopping());
    answer.keep_alive(keepAlive);
    FinishAnswer(answer);
    return keepAlive;
}

void LogAbandoned(std::string_view peer, std::string_view what) {
    std::string line = "http: request from ";
    line.append(peer);
    line.append(" abandoned: ");
    // The message comes from deep inside a handler, perhaps with a peer's words in it.
    line.append(base::OneLine(what));
    base::LogDated(line);
}

}  // namespace http::internal
