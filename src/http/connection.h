// One HTTP connection: requests read one after another under the limits, each routed and
// answered. A template over the stream so that tests drive it over Beast's test stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/answer.h"
#include "http/deadline.h"
#include "http/limits.h"
#include "http/memory_budget.h"
#include "http/server.h"

namespace http {

namespace internal {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A read that fails this way ends the connection after the given answer (400, 413, 431, 503);
// status::unknown means closing without an answer (the peer left, a time limit passed).
boost::beast::http::status RefusalFor(const boost::system::error_code& ec);

// The failure of a read that the memory budget cannot cover.
boost::system::error_code OverBudget();

// The refusal a request earns by its header alone, before any of its body is read: 400 for a
// missing, repeated or malformed Host, and for transfer codings that do not end in one
// chunked (read as no body, the body would be taken for the next request); 501 for codings
// under chunked that the server cannot undo. status::unknown when the framing is sound.
boost::beast::http::status FramingRefusal(const RequestParser& parser);

// True when the connection may serve another request after this one. An HTTP/1.0 request
// with Transfer-Encoding may have been framed otherwise by whoever forwarded it.
bool Reusable(const Request& r);

// True when the client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const Request& r);

// Drops the empty lines a client may send before a request line. True when what is left
// cannot be parsed yet: nothing, or a CR whose LF has not come.
bool SkipEmptyLines(boost::beast::flat_buffer& buffer);

// True when `bytes` hold a line feed without a carriage return before it.
bool HasBareLineFeed(boost::asio::const_buffer bytes);

// The line written when a handler's exception abandons a request.
void LogAbandoned(std::string_view peer, std::string_view what);

// The answer to `request` before its handler runs: its version, 200, and the connection kept
// open when the request allows it.
Response StartAnswer(const Request& request);

// Completes `answer` once its handler has run; true when the connection stays open after it:
// the request and the handler allow it and `drain` (when given) is not stopping.
bool EndAnswer(Response& answer, const Request& request, const Drain* drain);

// The memory a request holds, from its first byte until its answer is out, kept in the
// connection's share of the budget.
class RequestCharge {
  public:
    explicit RequestCharge(MemoryShare& share) : share_(share) {}
    // Charges for `buffer` once it has room for `room` more bytes, and for what `parser`
    // holds: the fields once the header is in, and the body. False when the budget cannot
    // cover it.
    bool Cover(const boost::beast::flat_buffer& buffer, std::size_t room,
               const RequestParser& parser);

  private:
    MemoryShare& share_;
    std::size_t fieldBytes_ = 0;  // measured once, when the header is in
};

inline constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
// Bytes asked for by each read while a kept-alive connection waits for its next request.
inline constexpr std::size_t idleReadBytes = 1024;
// A buffer grown by a large request is given back once the request is read.
inline constexpr std::size_t idleBufferBytes = std::size_t{16} << 10;
// The most asked for by one read of a request.
inline constexpr std::size_t readChunkBytes = std::size_t{64} << 10;

// Reads into `buffer` and feeds `parser` until the header (or the whole request) is in. Like
// Beast's async_read_header and async_read, but Beast's field storage throws for a single
// field over 64 KiB, and here that is a header too large rather than an exception thrown
// outside the connection's coroutine. Every read is charged to `charge` first.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> readPart(Stream& stream,
                                                           boost::beast::flat_buffer& buffer,
                                                           RequestParser& parser, bool headerOnly,
                                                           RequestCharge& charge) {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    boost::system::error_code ec;
    for (;;) {
        bool waiting = !parser.got_some() && SkipEmptyLines(buffer);
        if (!waiting && buffer.size() != 0) {
            bool hadHeader = parser.is_header_done();
            std::size_t used = 0;
            try {
                used = parser.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                co_return parser.is_header_done() ? bhttp::error::body_limit
                                                  : bhttp::error::header_limit;
            }
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) co_return ec;
            // The fields are stored only when the whole header is in.
            if (!hadHeader && parser.is_header_done() && !charge.Cover(buffer, 0, parser)) {
                co_return OverBudget();
            }
            if (headerOnly ? parser.is_header_done() : parser.is_done()) co_return ec = {};
            // The parser waits for a CRLF to end a line of chunked framing; a line that a bare
            // LF ends would make it wait until the time limit.
            if (ec && parser.is_header_done() && parser.chunked() &&
                HasBareLineFeed(buffer.data())) {
                co_return bhttp::error::bad_chunk;
            }
            if (!ec && used != 0) continue;
        }
        std::size_t room = boost::beast::read_size(buffer, readChunkBytes);
        if (room == 0) co_return bhttp::error::buffer_overflow;
        if (!charge.Cover(buffer, room, parser)) co_return OverBudget();
        std::size_t n = co_await stream.async_read_some(
            buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            parser.put_eof(ec);  // partial_message: a request cannot end at end of stream
            co_return ec;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> writeAnswer(Stream& stream,
                                                              const Response& answer,
                                                              bool headerOnly, std::string& wire) {
    namespace asio = boost::asio;
    wire.clear();
    if (wire.capacity() > idleBufferBytes) wire.shrink_to_fit();
    SerializeAnswer(answer, headerOnly, wire);
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(wire),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Ends a connection after its last answer: the send side is shut first and what the client
// still sends is dropped for a short while, because closing a socket with unread input resets
// the connection and can destroy the answer before the client has read it.
template <class Stream>
boost::asio::awaitable<void> closeAfterAnswer(Stream& stream, Deadline<Stream>& deadline,
                                              boost::beast::flat_buffer& buffer, Limits limits) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    if constexpr (requires { stream.shutdown(asio::socket_base::shutdown_send, ec); }) {
        stream.shutdown(asio::socket_base::shutdown_send, ec);
        deadline.Limit(limits.linger);
        // What is dropped is never committed, so a small buffer does.
        buffer.clear();
        buffer.shrink_to_fit();
        std::size_t dropped = 0;
        while (!ec && dropped < limits.lingerBytes) {
            dropped += co_await stream.async_read_some(
                buffer.prepare(idleReadBytes), asio::redirect_error(asio::use_awaitable, ec));
        }
        stream.close(ec);
    } else {
        stream.close();
    }
}

template <class Stream>
boost::asio::awaitable<void> refuse(Stream& stream, Deadline<Stream>& deadline,
                                    boost::beast::flat_buffer& buffer,
                                    boost::beast::http::status status, Limits limits) {
    Response answer = RefusalAnswer(status);
    FinishAnswer(answer);
    deadline.Limit(limits.write);
    std::string wire;
    boost::system::error_code ec = co_await writeAnswer(stream, answer, false, wire);
    if (!ec) co_await closeAfterAnswer(stream, deadline, buffer, limits);
}

// What a connection keeps from one request to the next.
template <class Stream>
struct ConnectionState {
    ConnectionState(Stream& s, Limits l, std::shared_ptr<MemoryBudget> budget)
        : stream(s),
          limits(l),
          deadline(s),
          // A header never needs more, and a body is consumed as it comes, so no framing can
          // grow the buffer further.
          buffer(l.headerBytes + readChunkBytes),
          share(std::move(budget)) {}

    Stream& stream;
    Limits limits;
    Deadline<Stream> deadline;
    boost::beast::flat_buffer buffer;
    MemoryShare share;
    std::string wire;  // the bytes of the answer being written
};

// How reading a request ended: `refusal` is the answer it earned (status::unknown: none);
// with no refusal, an error ends the connection without an answer.
struct ReadOutcome {
    boost::system::error_code ec;
    boost::beast::http::status refusal = boost::beast::http::status::unknown;
};

// Reads the body of a request whose header is in, after "100 Continue" when the client waits
// for it.
template <class Stream>
boost::asio::awaitable<ReadOutcome> readBody(ConnectionState<Stream>& c, RequestParser& parser,
                                             RequestCharge& charge) {
    namespace asio = boost::asio;
    ReadOutcome out;
    if (ExpectsContinue(parser.get())) {
        c.deadline.Limit(c.limits.write);
        co_await asio::async_write(c.stream, asio::buffer(continueAnswer),
                                   asio::redirect_error(asio::use_awaitable, out.ec));
        if (out.ec) co_return out;
    }
    parser.eager(true);
    c.deadline.Limit(c.limits.bodyRead);
    out.ec = co_await readPart(c.stream, c.buffer, parser, false, charge);
    if (out.ec) out.refusal = RefusalFor(out.ec);
    co_return out;
}

// Reads one request, its header and then its body, each under its own time limit, and charges
// what it holds to the connection's share.
template <class Stream>
boost::asio::awaitable<ReadOutcome> readRequest(ConnectionState<Stream>& c, RequestParser& parser) {
    namespace bhttp = boost::beast::http;
    parser.header_limit(static_cast<std::uint32_t>(c.limits.headerBytes));
    parser.body_limit(c.limits.bodyBytes);
    RequestCharge charge(c.share);
    ReadOutcome out;
    c.deadline.Limit(c.limits.headerRead);
    out.ec = co_await readPart(c.stream, c.buffer, parser, true, charge);
    out.refusal = out.ec ? RefusalFor(out.ec) : FramingRefusal(parser);
    if (out.ec || out.refusal != bhttp::status::unknown) co_return out;
    if (!parser.is_done()) {
        out = co_await readBody(c, parser, charge);
        if (out.ec || out.refusal != bhttp::status::unknown) co_return out;
    }
    // A buffer grown by a large request is given back before the handler, which may take
    // long, and before the connection idles. The share follows what the request now holds and
    // stays with it until its answer is out.
    if (c.buffer.capacity() > idleBufferBytes) c.buffer.shrink_to_fit();
    if (!charge.Cover(c.buffer, 0, parser)) out.refusal = bhttp::status::service_unavailable;
    co_return out;
}

// Answers a refused request and closes the connection. What the request holds goes back
// first: its client need not read the answer soon.
template <class Stream>
boost::asio::awaitable<void> refuseRequest(ConnectionState<Stream>& c,
                                           std::optional<RequestParser>& parser,
                                           boost::beast::http::status refusal) {
    parser.reset();
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    c.share.Resize(0);
    co_await refuse(c.stream, c.deadline, c.buffer, refusal, c.limits);
}

}  // namespace internal

// Serves the requests of one connection until it ends: the peer closes, a time limit passes,
// a request is refused, a handler throws (logged with `peer`, no answer), or `drain` (when
// given) stops and the request in progress is answered. `router` and `drain` must outlive the
// connection. Each request is charged to `budget`, shared with the server's other
// connections, from its first byte until its answer is written (no budget: only each request's
// own limits apply). Never throws.
template <class Stream>
boost::asio::awaitable<void> ServeConnection(Stream stream, const Router* router, Limits limits,
                                             std::string peer,
                                             std::shared_ptr<MemoryBudget> budget = nullptr,
                                             Drain* drain = nullptr) {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    internal::ConnectionState<Stream> c(stream, limits, std::move(budget));
    boost::system::error_code ec;
    try {
        for (bool first = true;; first = false) {
            if (!first && c.buffer.size() == 0) {
                // Between requests the idle limit runs; the header limit starts with the next
                // request's first byte.
                c.deadline.Limit(limits.idle);
                std::size_t n =
                    co_await stream.async_read_some(c.buffer.prepare(internal::idleReadBytes),
                                                    asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                c.buffer.commit(n);
            }
            // From here until its answer is out, a stop waits for this request.
            Drain::Busy busy(drain);
            std::optional<internal::RequestParser> parser(std::in_place);
            internal::ReadOutcome read = co_await internal::readRequest(c, *parser);
            if (read.refusal != bhttp::status::unknown) {
                co_await internal::refuseRequest(c, parser, read.refusal);
                break;
            }
            if (read.ec) break;

            Request request = parser->release();
            Response answer = internal::StartAnswer(request);
            // The time limits are for the client; the handler's own work has its own.
            c.deadline.Clear();
            co_await router->Serve(answer, request);
            bool keepAlive = internal::EndAnswer(answer, request, drain);
            c.deadline.Limit(limits.write);
            ec = co_await internal::writeAnswer(stream, answer,
                                                request.method() == bhttp::verb::head, c.wire);
            c.share.Resize(0);
            if (ec) break;
            if (!keepAlive) {
                co_await internal::closeAfterAnswer(stream, c.deadline, c.buffer, limits);
                break;
            }
        }
    } catch (const std::exception& e) {
        internal::LogAbandoned(peer, e.what());
    } catch (...) {
        internal::LogAbandoned(peer, "unknown exception");
    }
    // Leaving closes the stream, so a request whose handler threw gets no answer.
}

}  // namespace http
