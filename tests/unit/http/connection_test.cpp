// Tests of one connection over Beast's in-memory test stream: framing, keep-alive, HTTP/1.0,
// HEAD, 100-continue, the size limits, refused requests, a throwing handler, and a sweep of
// failures injected at every step.
#include "http/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "unit/http/test_router.h"
#include "unit/stderr_capture.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::beast::test::fail_count;
using TestStream = boost::beast::test::stream;

// Runs ServeConnection on one end of an in-memory stream pair and plays the client on the other,
// all on the test's own thread. A Connection spawns the server coroutine on its private
// io_context; each Send or Hangup then runs that context until nothing is ready, so the server's
// reaction is complete when the call returns and no test sleeps. Output accumulates over the life
// of the connection and is compared, with the date masked, against answers built by kNotFound,
// echoAnswer and refusal. handledRequests is a counter shared by the tests, so the fixture zeroes
// it before each one.
constexpr const char* kPeer = "192.0.2.7:4321";

// One server-side connection and the client end that talks to it.
class Connection {
  public:
    // The completion handler captures this, so the object has to stay where it was built. The
    // server stream refers to faults without owning it, so a fail_count passed in must outlive the
    // connection.
    explicit Connection(Limits limits = {}, fail_count* faults = nullptr,
                        std::shared_ptr<MemoryBudget> budget = nullptr) {
        TestStream server = faults ? TestStream(ioc_, *faults) : TestStream(ioc_);
        // The ends are joined before the server stream is moved into the coroutine, which would
        // otherwise start reading from a stream with no peer.
        server.connect(client_);
        asio::co_spawn(
            ioc_,
            ServeConnection(std::move(server), &TestRouter(), limits, kPeer, std::move(budget)),
            [this](std::exception_ptr e) {
                // Runs once, when the coroutine is done. A non-null pointer means an exception got
                // out of ServeConnection instead of being dealt with inside it.
                ended_ = true;
                escaped_ = e != nullptr;
            });
        // co_spawn only queues the coroutine here; this runs it up to its first wait for input.
        Poll();
    }

    // Writes the bytes and lets the server react to them. The error is dropped on purpose: a
    // server that has already closed makes the write fail, and tests judge that through Output()
    // and Ended() instead of an exception.
    void Send(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(client_, asio::buffer(bytes.data(), bytes.size()), ec);
        Poll();
    }
    // The client closes its end: the server reads end of stream after what was sent.
    void Hangup() {
        client_.close();
        Poll();
    }
    // Everything the server has written so far.
    std::string Output() const { return std::string(client_.str()); }
    // The server's coroutine has finished, so it has closed its end.
    bool Ended() const { return ended_; }
    bool Escaped() const { return escaped_; }

  private:
    void Poll() {
        // An io_context that ran out of work stays stopped, and poll() would then return without
        // running anything, so it is restarted each time. poll() runs only handlers that are ready
        // and does not wait for pending timers.
        ioc_.restart();
        ioc_.poll();
    }

    // Declared before client_, which is built on it and must be destroyed first. A coroutine still
    // suspended at the end of a test is destroyed along with the context.
    asio::io_context ioc_;
    TestStream client_{ioc_};
    bool ended_ = false;
    bool escaped_ = false;
};

// The Date header changes every second; tests compare everything else byte for byte.
std::string withoutDate(const std::string& answer) {
    // Built once, as compiling a regex is slow. Only a well-formed date is replaced, so a
    // malformed Date header survives and makes the comparison fail.
    static const std::regex date(
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
        "Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(answer, date, "Date: *\r\n");
}

// The whole answer to an unrouted path, in the order the headers are written, since tests compare
// bytes. The length 19 is the 18 characters of the text plus its line feed.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: *\r\n"
    "Content-Length: 19\r\n"
    "\r\n"
    "404 page not found\n";

// The answer expected from /echo. The connection argument is a whole header line with its CRLF, or
// empty for none, and lands between Content-Type and Date.
std::string echoAnswer(const std::string& body, const std::string& version = "1.1",
                       const std::string& connection = "") {
    return "HTTP/" + version + " 200 OK\r\nContent-Type: text/plain\r\n" + connection +
           "Date: *\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer expected when the server itself turns a request down: it repeats the status as the
// body and announces the close. The extra 1 in the length is the final line feed, so "400 Bad
// Request" with 15 characters gives 16.
std::string refusal(const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           "X-Content-Type-Options: nosniff\r\nConnection: close\r\nDate: *\r\n" +
           "Content-Length: " + std::to_string(status.size() + 1) + "\r\n\r\n" + status + "\n";
}

class ConnectionTest : public ::testing::Test {
  protected:
    // The counter outlives each connection, so without this a test would see the requests of those
    // run before it.
    void SetUp() override { handledRequests = 0; }
};

TEST_F(ConnectionTest, NotFoundAnswerBytes) {
    Connection c;
    c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(withoutDate(c.Output()), kNotFound);
    EXPECT_FALSE(c.Ended());
}

TEST_F(ConnectionTest, KeepAliveServesRequestsInTurn) {
    Connection c;
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none");
    EXPECT_EQ(withoutDate(c.Output()), echoAnswer("one"));
    // Two pipelined requests in one piece, the second cut in the middle.
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo"
        "GET /x HTTP/1.1\r\nHo");
    // Completes the Host line that the previous piece cut after "Ho"; the server must have kept
    // the partial header while it answered "two".
    c.Send("st: x\r\n\r\n");
    EXPECT_EQ(withoutDate(c.Output()), echoAnswer("one") + echoAnswer("two") + kNotFound);
    EXPECT_FALSE(c.Ended());
    c.Hangup();
    EXPECT_TRUE(c.Ended());
    // Only the two echoes count: the 404 is answered without raising the counter.
    EXPECT_EQ(handledRequests, 2);
}

TEST_F(ConnectionTest, ConnectionPersistence) {
    struct Case {
        const char* request;
        std::string want;
        bool closes;
    } cases[] = {
        {"POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi", echoAnswer("hi", "1.0"), true},
        {"POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi",
         echoAnswer("hi", "1.0", "Connection: keep-alive\r\n"), false},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi",
         echoAnswer("hi", "1.1", "Connection: close\r\n"), true},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi",
         echoAnswer("hi"), false},
    };
    for (const Case& tc : cases) {
        Connection c;
        c.Send(tc.request);
        EXPECT_EQ(withoutDate(c.Output()), tc.want) << tc.request;
        EXPECT_EQ(c.Ended(), tc.closes) << tc.request;
    }
}

TEST_F(ConnectionTest, HeadGetsHeadersWithoutBody) {
    Connection c;
    c.Send(
        "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\nHEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nGET "
        "/nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    // Cuts off the 19 body bytes but keeps "Content-Length: 19", because HEAD reports the length
    // GET would have. The GET that follows shows that the next answer starts right after the blank
    // line.
    std::string headers = kNotFound.substr(0, kNotFound.size() - 19);
    EXPECT_EQ(withoutDate(c.Output()), headers + echoAnswer("") + kNotFound);
    EXPECT_FALSE(c.Ended());
}

TEST_F(ConnectionTest, ChunkedRequestBodyIsReadWhole) {
    Connection c;
    // Two chunks of 3 and 2 bytes join into "abcde". The ";ext=1" after the second size is a chunk
    // extension, which must not reach the body.
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(withoutDate(c.Output()), echoAnswer("abcde"));
}

TEST_F(ConnectionTest, ContinueComesBeforeTheBodyIsRead) {
    Connection c;
    // The header is sent alone, as a client waiting for permission would do. The odd capital in
    // "100-Continue" checks that the expectation is matched without regard to case.
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.Output(), "HTTP/1.1 100 Continue\r\n\r\n");
    // The interim answer goes out while the handler has not been called yet; it runs once the body
    // is complete.
    EXPECT_EQ(handledRequests, 0);
    c.Send("hello");
    EXPECT_EQ(withoutDate(c.Output()), "HTTP/1.1 100 Continue\r\n\r\n" + echoAnswer("hello"));
}

TEST_F(ConnectionTest, NoContinueWithoutBodyOrForHttp10) {
    for (const char* request :
         {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
          "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
          "Content-Length: 0\r\n\r\n"}) {
        Connection c;
        c.Send(request);
        EXPECT_EQ(c.Output().find("100 Continue"), std::string::npos) << request;
        EXPECT_EQ(handledRequests, 1);
        // SetUp runs once per test, not per request, so the loop clears the counter itself.
        handledRequests = 0;
    }
}

TEST_F(ConnectionTest, HeaderBlockLimit) {
    const std::string line = "GET /nothing HTTP/1.1\r\nHost: x\r\n";
    // Just under the limit is served.
    std::string fits = line;
    // Each such line is 9 + 1000 + 2 = 1011 bytes. The loop below stops when one more would reach
    // the limit, with 2 bytes counted for the closing blank line, so the served header is within
    // about one line of it.
    const std::string field = "X-Field: " + std::string(1000, 'a') + "\r\n";
    while (fits.size() + field.size() + 2 < maxHeaderBytes) fits += field;
    fits += "\r\n";
    Connection served;
    served.Send(fits);
    EXPECT_EQ(withoutDate(served.Output()), kNotFound);

    // Past it, or a single field past what Beast's field storage holds (64 KiB), is refused
    // with 431 and closed.
    for (const std::string& big : {fits.substr(0, fits.size() - 2) + field + "\r\n",
                                   line + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
                                   line + "X-Big" + std::string(70000, 'a') + ": b\r\n\r\n"}) {
        Connection refused;
        refused.Send(big);
        EXPECT_EQ(withoutDate(refused.Output()), refusal("431 Request Header Fields Too Large"));
        EXPECT_TRUE(refused.Ended());
    }
}

TEST_F(ConnectionTest, BodyLimit) {
    // Exactly the limit is still accepted; the cases below go one byte over.
    const std::string full(maxBodyBytes, 'b');
    {
        Connection c;
        c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(full.size()) +
               "\r\n\r\n" + full);
        EXPECT_EQ(withoutDate(c.Output()), echoAnswer(full));
    }
    // The chunked case cannot be refused on its header, as no length is declared. Its size line is
    // hexadecimal: 100000 is 1048576 bytes and has to equal maxBodyBytes for the chunk to hold
    // full exactly, so the two must change together. The following one-byte chunk then crosses the
    // limit.
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        // Refused on the header alone, with no 100 Continue first.
        {"length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(maxBodyBytes + 1) + "\r\n\r\n"},
        {"expect", "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(maxBodyBytes + 1) + "\r\n\r\n"},
        {"chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + full +
             "\r\n1\r\nb\r\n0\r\n\r\n"},
    };
    for (const Case& tc : cases) {
        Connection c;
        c.Send(tc.request);
        EXPECT_EQ(withoutDate(c.Output()), refusal("413 Payload Too Large")) << tc.name;
        EXPECT_TRUE(c.Ended()) << tc.name;
    }
    // The one request handled is the echo of exactly maxBodyBytes.
    EXPECT_EQ(handledRequests, 1);
}

TEST_F(ConnectionTest, MalformedRequestsAreRefused) {
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "400 Bad Request"},
        {"GET /\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         "400 Bad Request"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "400 Bad Request"},
        {"GET / HTTP/1.1\n\n", "400 Bad Request"},
        {"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/2.0\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.2\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/0.9\r\n\r\n", "400 Bad Request"},
    };
    for (const Case& tc : cases) {
        Connection c;
        c.Send(tc.request);
        // The refusal is written as HTTP/1.1 even when the request named version 0.9, 1.2 or 2.0,
        // or had no readable version at all.
        EXPECT_EQ(withoutDate(c.Output()), refusal(tc.status)) << tc.request;
        EXPECT_TRUE(c.Ended()) << tc.request;
    }
    EXPECT_EQ(handledRequests, 0);
}

TEST_F(ConnectionTest, TransferCodingsOtherThanChunkedAreRefused) {
    // Read as having no body, these would serve their body as a second request.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // The 400 cases have no single final "chunked", or mix codings so that the end of the body is
    // in doubt. In the 501 cases the last coding is chunked, so the framing is known and only the
    // inner coding is unsupported.
    struct Case {
        std::string codings;  // the Transfer-Encoding lines
        const char* status;
    } cases[] = {
        {"Transfer-Encoding: gzip\r\n", "400 Bad Request"},
        {"Transfer-Encoding: chunked, gzip\r\n", "400 Bad Request"},
        {"Transfer-Encoding: gzip, identity\r\n", "400 Bad Request"},
        {"Transfer-Encoding: x-unknown\r\n", "400 Bad Request"},
        {"Transfer-Encoding: \r\n", "400 Bad Request"},
        {"Transfer-Encoding: chunked, chunked\r\n", "400 Bad Request"},
        {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "400 Bad Request"},
        {"Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "400 Bad Request"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "400 Bad Request"},
        // Chunked framing is clear here, but the coding under it is one the server cannot
        // undo.
        {"Transfer-Encoding: gzip, chunked\r\n", "501 Not Implemented"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501 Not Implemented"},
    };
    for (const Case& tc : cases) {
        Connection c;
        c.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + tc.codings + "\r\n" + smuggled);
        // Equality with one refusal also proves that the request placed after the header got no
        // answer of its own.
        EXPECT_EQ(withoutDate(c.Output()), refusal(tc.status)) << tc.codings;
        EXPECT_TRUE(c.Ended()) << tc.codings;
    }
    EXPECT_EQ(handledRequests, 0);
}

TEST_F(ConnectionTest, ChunkedIsReadInAnyCase) {
    Connection c;
    // Besides the capital letter, the value has extra spaces on both sides, which are not part of
    // the coding's name.
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked "
        "\r\n\r\n2\r\nok\r\n0\r\n\r\n");
    EXPECT_EQ(withoutDate(c.Output()), echoAnswer("ok"));
    EXPECT_FALSE(c.Ended());
}

TEST_F(ConnectionTest, Http10WithTransferEncodingIsAnsweredThenClosed) {
    Connection c;
    c.Send(
        "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nhi\r\n0\r\n\r\nGET /nothing HTTP/1.0\r\n\r\n");
    // The client asked for keep-alive, yet the answer carries no such line and the pipelined GET
    // stays unanswered: the body is decoded, but the connection is not reused.
    EXPECT_EQ(withoutDate(c.Output()), echoAnswer("hi", "1.0"));
    EXPECT_TRUE(c.Ended());
}

TEST_F(ConnectionTest, HostField) {
    struct Case {
        const char* request;
        bool served;
    } cases[] = {
        {"GET /nothing HTTP/1.1\r\n\r\n", false},
        {"GET /nothing HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", false},
        {"GET /nothing HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", false},
        {"GET /nothing HTTP/1.1\r\nHost: a b\r\n\r\n", false},
        {"GET /nothing HTTP/1.1\r\nHost: a/b\r\n\r\n", false},
        {"GET /nothing HTTP/1.1\r\nHost: user@a\r\n\r\n", false},
        {"GET /nothing HTTP/1.1\r\nHost: example.com:8000\r\n\r\n", true},
        {"GET /nothing HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n", true},
        {"GET /nothing HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", true},
        {"GET /nothing HTTP/1.1\r\nHost:\r\n\r\n", true},  // an empty authority
        {"GET /nothing HTTP/1.0\r\n\r\n", true},
    };
    for (const Case& tc : cases) {
        Connection c;
        c.Send(tc.request);
        std::string out = withoutDate(c.Output());
        if (tc.served) {
            // rfind with position 0 can match only at the start, so this is a prefix test. It
            // stops at "HTTP/1." because the cases use both versions, and the path is unrouted, so
            // being served means a 404.
            EXPECT_EQ(out.rfind("HTTP/1.", 0), 0u) << tc.request;
            EXPECT_NE(out.find(" 404 Not Found\r\n"), std::string::npos) << tc.request;
        } else {
            EXPECT_EQ(out, refusal("400 Bad Request")) << tc.request;
            EXPECT_TRUE(c.Ended()) << tc.request;
        }
    }
}

TEST_F(ConnectionTest, ChunkedFramingWithBareLineFeedsIsRefusedAtOnce) {
    // Each body below puts a bare line feed at another spot: every line, after a chunk extension,
    // at the last chunk, and in a trailer. None is followed by a hangup, so the refusal cannot
    // depend on the input ending.
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& body :
         {std::string("5\nhello\n0\n\n"), std::string("5;a=b\nhello\r\n0\r\n\r\n"),
          std::string("5\r\nhello\r\n0\n\n"), std::string("5\r\nhello\r\n0\r\nX-T: 1\n\r\n")}) {
        Connection c;
        c.Send(head + body);
        EXPECT_EQ(withoutDate(c.Output()), refusal("400 Bad Request")) << body;
        EXPECT_TRUE(c.Ended()) << body;
    }
    EXPECT_EQ(handledRequests, 0);
}

TEST_F(ConnectionTest, ChunkedBodyInPiecesOfAnySize) {
    // Lines cut anywhere, a line feed inside the data, a trailer: all read as they should be.
    const std::string request =
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;x=\"y\"\r\na\nb\r\n2\r\n\r\n\r\n0\r\nX-Trailer: t\r\n\r\n";
    // From one byte per write up to the whole request in one. The decoded body is "a\nb" from the
    // 3-byte chunk and "\r\n" from the 2-byte one; that CRLF is data and must not be taken for the
    // end of the chunk.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, request.size()}) {
        Connection c;
        for (std::size_t at = 0; at < request.size(); at += piece)
            c.Send(request.substr(at, piece));
        EXPECT_EQ(withoutDate(c.Output()), echoAnswer("a\nb\r\n")) << piece;
        EXPECT_FALSE(c.Ended()) << piece;
    }
}

TEST_F(ConnectionTest, EmptyLinesBeforeARequestAreSkipped) {
    Connection c;
    c.Send("\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(withoutDate(c.Output()), kNotFound);
    // After a request, between pipelined ones, and cut between CR and LF.
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok\r\n\r\n\r");
    c.Send("\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(withoutDate(c.Output()), kNotFound + echoAnswer("ok") + kNotFound);
    EXPECT_FALSE(c.Ended());
}

TEST_F(ConnectionTest, LongRedirectsAreAnsweredWithoutALogLine) {
    unit::StderrCapture stderrCapture;
    Connection c;
    // A path starting with two slashes is answered with a redirect to the cleaned path. These two
    // targets are too long for that and get 414, one for its query and one for its path.
    const std::string longQuery = "//x?" + std::string(64 * 1024, 'q');
    const std::string longPath = "//" + std::string(70 * 1024, 'p');
    c.Send("GET " + longQuery + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + longPath +
           " HTTP/1.1\r\nHost: x\r\n\r\nGET //x?q HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string log = stderrCapture.Stop();
    std::string out = withoutDate(c.Output());
    const std::string tooLong = "HTTP/1.1 414 URI Too Long\r\n";
    // The answers must come in request order: a 414 at offset 0, another after it, and the
    // redirect for "//x?q" last. Each search starts from the previous hit, so a missing answer
    // fails the checks.
    size_t first = out.find(tooLong);
    ASSERT_EQ(first, 0u) << out.substr(0, 200);
    size_t second = out.find(tooLong, first + 1);
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(out.find("HTTP/1.1 301 Moved Permanently\r\nLocation: /x?q\r\n", second),
              std::string::npos);
    EXPECT_FALSE(c.Ended());
    EXPECT_EQ(log, "");
}

TEST_F(ConnectionTest, StalledRequestsShareOneMemoryBudget) {
    // Leaves the header open: whole lines of 1009 bytes are added until the wanted size is
    // reached, with no blank line at the end, so the server keeps waiting for more.
    auto fields = [](std::size_t bytes) {
        std::string pad;
        while (pad.size() < bytes) pad += "X-Pad: " + std::string(1000, 'p') + "\r\n";
        return "GET /nothing HTTP/1.1\r\nHost: x\r\n" + pad;
    };
    // Declares the full length but sends only "ab". The remaining length - 2 bytes are what rest
    // supplies for the first connection.
    auto body = [](std::size_t length) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\nab";
    };
    const std::string rest(400000 - 2, 'b');
    struct Case {
        const char* name;
        std::string stalled;  // a request that stops before its end
        std::string rest;     // and its end
        std::string answer;
        std::string larger;  // a request that stops later, holding more
    } cases[] = {
        {"header", fields(300 * 1024), "\r\n", kNotFound, fields(600 * 1024)},
        {"body", body(400000), rest, echoAnswer("ab" + rest), body(700000)},
    };
    for (const Case& tc : cases) {
        // The budget is 1048576 bytes. In the body case the two declared lengths, 400000 and
        // 700000, add up to 1100000, so either fits alone but not both.
        auto budget = std::make_shared<MemoryBudget>(1 << 20);
        Connection first({}, nullptr, budget);
        first.Send(tc.stalled);
        std::size_t held = budget->Used();
        // For the body case only two bytes have arrived, so holding this much shows that the
        // declared length is charged before the data comes.
        EXPECT_GT(held, 300u * 1024) << tc.name;
        {
            // Together they would pass the budget: the second is refused, and its share
            // returned.
            Connection second({}, nullptr, budget);
            second.Send(tc.larger);
            EXPECT_EQ(withoutDate(second.Output()), refusal("503 Service Unavailable")) << tc.name;
            EXPECT_TRUE(second.Ended()) << tc.name;
            // Checked while the refused connection object still exists: its share comes back when
            // it ends, not when it is destroyed.
            EXPECT_EQ(budget->Used(), held) << tc.name;
        }
        first.Send(tc.rest);
        EXPECT_EQ(withoutDate(first.Output()), tc.answer) << tc.name;
        EXPECT_EQ(budget->Used(), 0u) << tc.name;  // an idle connection holds none of it
        // With the budget back at zero, a further connection can send the same request whole, even
        // though the first is still open.
        Connection third({}, nullptr, budget);
        third.Send(tc.stalled + tc.rest);
        EXPECT_EQ(withoutDate(third.Output()), tc.answer) << tc.name;
    }
}

TEST_F(ConnectionTest, MemoryBudgetCountsParsedFields) {
    // A header of many tiny fields takes far more memory once parsed than on the wire.
    std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\n";
    // 60000 lines of 5 bytes are 300000 bytes on the wire, far below the budget of 2097152, so a
    // budget that counted only received bytes would let this through.
    for (int i = 0; i < 60000; ++i) request += "a:b\r\n";
    request += "\r\n";
    auto budget = std::make_shared<MemoryBudget>(2 << 20);
    Connection budgeted({}, nullptr, budget);
    budgeted.Send(request);
    EXPECT_EQ(withoutDate(budgeted.Output()), refusal("503 Service Unavailable"));
    // The same request without a budget is served, which shows that the 503 came from the budget
    // and not from the header limit.
    Connection unbounded;
    unbounded.Send(request);
    EXPECT_EQ(withoutDate(unbounded.Output()), kNotFound);
}

TEST_F(ConnectionTest, RouterRefusalClosesTheConnection) {
    Connection c;
    // "%zz" is not a valid percent escape. The request is well framed, so here it is the router
    // that turns it down, and the connection must close all the same.
    c.Send("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.Output().find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos);
    EXPECT_NE(c.Output().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.Ended());
}

TEST_F(ConnectionTest, PeerLeavingEndsTheConnectionSilently) {
    // The peer leaves before sending anything, inside the request line, and inside the body. None
    // of these gets an answer, not even a 400 for the unfinished request.
    for (const char* partial : {"", "GET /nothing HT",
                                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc"}) {
        Connection c;
        c.Send(partial);
        EXPECT_FALSE(c.Ended());
        c.Hangup();
        EXPECT_TRUE(c.Ended()) << partial;
        EXPECT_EQ(c.Output(), "") << partial;
    }
}

TEST_F(ConnectionTest, HandlerExceptionClosesWithoutAnswer) {
    unit::StderrCapture stderrCapture;
    Connection c;
    // A second request is already waiting behind the one that throws. The empty output shows that
    // neither is answered once the handler has failed.
    c.Send(
        "POST /throw HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /nothing "
        "HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string log = stderrCapture.Stop();
    EXPECT_EQ(c.Output(), "");
    EXPECT_TRUE(c.Ended());
    EXPECT_FALSE(c.Escaped());
    // regex_match has to cover the whole log, so exactly one line is allowed. The address in it is
    // kPeer, with its dots escaped.
    EXPECT_TRUE(std::regex_match(log, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                 "http: request from 192\\.0\\.2\\.7:4321 "
                                                 "abandoned: random source failed\n")))
        << log;
}

// Fails the n-th stream operation for n = 0, 1, 2, ... until the exchange goes through: each
// time the connection ends without hanging or throwing, having written a prefix of the whole
// exchange.
void sweep(const std::string& request, const std::string& want) {
    int n = 0;
    for (;; ++n) {
        // Bounds the loop in case the exchange can never complete. ASSERT macros return from the
        // enclosing function, which is why this helper returns void.
        ASSERT_LT(n, 100) << "the exchange never succeeded";
        fail_count faults(n);
        std::string out;
        {
            Connection c(Limits{}, &faults);
            c.Send(request);
            // Needed for the runs in which the server survives: with the client gone it reads end
            // of stream and finishes, so Ended() must hold at every step.
            c.Hangup();
            ASSERT_TRUE(c.Ended()) << "step " << n;
            ASSERT_FALSE(c.Escaped()) << "step " << n;
            out = withoutDate(c.Output());
        }
        // Compares out with the equally long start of want. Output longer than want fails too,
        // since the shorter string cannot be equal to it.
        ASSERT_EQ(want.compare(0, out.size(), out), 0) << "step " << n << ": " << out;
        if (out == want) break;
    }
    // At least the runs for 0 and 1 must have fallen short; otherwise the injected failures had no
    // effect and the sweep proved nothing.
    EXPECT_GT(n, 1);
}

TEST_F(ConnectionTest, FaultSweepKeepAlive) {
    sweep(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /x HTTP/1.1\r\nHost: "
        "x\r\n\r\n",
        echoAnswer("abc") + kNotFound);
}

TEST_F(ConnectionTest, FaultSweepContinue) {
    // The body comes along with the header here, and the interim answer is still expected, so its
    // write is among the steps that get to fail.
    sweep("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
          "HTTP/1.1 100 Continue\r\n\r\n" + echoAnswer("ok"));
}

TEST_F(ConnectionTest, FaultSweepRefusal) {
    // Covers failures while a refusal is being written and the connection closed, a path on which
    // no handler runs.
    sweep("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", refusal("400 Bad Request"));
}

}  // namespace
}  // namespace http
