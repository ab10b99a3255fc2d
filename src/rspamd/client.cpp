// The /checkv2 exchange with Beast: connect, POST, read the reply, one deadline for all.
#include "rspamd/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace rspamd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view scheme = "http://";
constexpr std::string_view checkPath = "/checkv2";

// Matches the first octet exactly and the second under a mask, so one call covers a whole range:
// with 172, 0xf0 and 16, 172.20.x.x matches because 20 & 0xf0 is 16, while 172.32.x.x gives 32 and
// does not.
bool inV4(const unsigned char* a, unsigned char first, unsigned char mask, unsigned char second) {
    return a[0] == first && (a[1] & mask) == second;
}

// A header value as the query gave it, or nothing when it must not be sent.
bool sendable(std::string_view value) {
    if (value.empty()) return false;
    for (unsigned char c : value) {
        // A CR or LF would end the header line and let the rest of the value pass as another
        // header. The unsigned type keeps bytes from 0x80 up out of the first comparison, so UTF-8
        // text is accepted.
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Any one HTTP error leads to the category they share, which lets exchange() tell a parsing error
// from a socket error.
const boost::system::error_category& httpErrors() {
    return http::make_error_code(http::error::bad_version).category();
}

Outcome failed(Failure failure, std::string error) {
    Outcome outcome;
    outcome.failure = failure;
    outcome.error = std::move(error);
    return outcome;
}

Outcome networkFailure(std::string_view step, const error_code& ec) {
    if (ec == beast::error::timeout) return failed(Failure::timeout, "no reply in time");
    return failed(Failure::unreachable, std::string(step) + ": " + ec.message());
}

http::request<http::string_body> makeRequest(const Server& server, const Query& query,
                                             std::string message) {
    http::request<http::string_body> req{http::verb::post, checkPath, 11};
    // Only an IPv6 host contains a colon, and the Host header needs it in brackets to set the port
    // apart: "::1" with port 11333 becomes "[::1]:11333".
    const bool v6 = server.address.host.find(':') != std::string::npos;
    req.set(http::field::host, (v6 ? "[" + server.address.host + "]" : server.address.host) + ":" +
                                   std::to_string(server.address.port));
    req.set(http::field::connection, "close");
    if (sendable(server.password)) req.set("Password", server.password);
    if (sendable(query.from)) req.set("From", query.from);
    for (const std::string& rcpt : query.rcpt) {
        // insert adds one more Rcpt line for each recipient; set would replace the one before,
        // leaving only the last.
        if (sendable(rcpt)) req.insert("Rcpt", rcpt);
    }
    if (sendable(query.helo)) req.set("Helo", query.helo);
    if (sendable(query.queueId)) req.set("Queue-Id", query.queueId);
    if (sendable(query.ip) && base::IsIpAddress(query.ip)) req.set("IP", query.ip);
    req.body() = std::move(message);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();
    return req;
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<Outcome> exchange(Server server, Query query, std::string message) {
    error_code ec;
    // Reads a literal address only; a host name is not resolved and ends here as unreachable.
    const asio::ip::address address = asio::ip::make_address(server.address.host, ec);
    if (ec) co_return failed(Failure::unreachable, "bad address");
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // One deadline for the connection, the request and the whole reply.
    stream.expires_after(server.timeout);
    auto [connected] = co_await stream.async_connect(tcp::endpoint(address, server.address.port),
                                                     asio::as_tuple(asio::use_awaitable));
    if (connected) co_return networkFailure("cannot connect", connected);

    http::request<http::string_body> req = makeRequest(server, query, std::move(message));
    auto [written, sent] =
        co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (written) co_return networkFailure("cannot send", written);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(maxReplyHeaderBytes);
    parser.body_limit(maxReplyBytes);
    auto [read, got] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // The outcome is judged from `read` alone; an error of the shutdown, such as a peer already
    // gone, is ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    // Tested before the category check below, since both limit errors belong to the same HTTP
    // category and would otherwise get the general message.
    if (read == http::error::body_limit || read == http::error::header_limit) {
        co_return failed(Failure::invalid, "reply larger than the limit");
    }
    // A peer that speaks something else than HTTP answered nonsense; one that closed or
    // broke the connection gave no answer.
    if (read && read != http::error::end_of_stream && read.category() == httpErrors()) {
        co_return failed(Failure::invalid, "cannot read the reply: " + read.message());
    }
    if (read) co_return networkFailure("cannot read the reply", read);

    const http::response<http::string_body>& reply = parser.get();
    if (reply.result_int() != 200) {
        co_return failed(Failure::invalid, "HTTP status " + std::to_string(reply.result_int()));
    }
    base::Result<Verdict> verdict = ParseReply(reply.body());
    if (!verdict.ok()) co_return failed(Failure::invalid, verdict.error().message());
    Outcome outcome;
    outcome.verdict = std::move(verdict).value();
    co_return outcome;
}

}  // namespace

bool IsLoopbackOrPrivate(std::string_view address) {
    const std::string text(address);
    unsigned char a[sizeof(struct in6_addr)] = {};
    // inet_pton stops at the first NUL, so without this test only the part before it would be
    // judged.
    if (address.find('\0') != std::string_view::npos) return false;
    if (inet_pton(AF_INET, text.c_str(), a) == 1) {
        return a[0] == 127 || a[0] == 10 || inV4(a, 172, 0xf0, 16) || inV4(a, 192, 0xff, 168);
    }
    if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
    constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(a, a + 16, loopback) || (a[0] & 0xfe) == 0xfc;
}

base::Result<base::HostPort> ParseUrl(std::string_view url) {
    if (url.substr(0, scheme.size()) != scheme) {
        return base::Error::Of("should start with http:// (the scanner speaks plain HTTP)");
    }
    std::string_view rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::optional<base::HostPort> parsed = base::ParseHostPort(rest);
    if (!parsed) {
        return base::Error::Of(
            "should be http://ADDRESS:PORT with an IP address, such as "
            "\"http://127.0.0.1:11333\"");
    }
    if (!IsLoopbackOrPrivate(parsed->host)) {
        return base::Error::Of(
            "should name a loopback or private address: each message goes to it in clear");
    }
    return *parsed;
}

asio::awaitable<Outcome> Check(Server server, Query query, std::string message) {
    // The stream's timer and the exchange must not run at once on a pool of threads.
    auto executor = co_await asio::this_coro::executor;
    // exchange() builds its stream on the executor it runs on, here the strand, so the timer's
    // handlers are serialized with the exchange.
    co_return co_await asio::co_spawn(
        asio::make_strand(executor),
        exchange(std::move(server), std::move(query), std::move(message)), asio::use_awaitable);
}

}  // namespace rspamd
