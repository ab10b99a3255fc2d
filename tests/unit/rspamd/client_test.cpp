// The client against small scripted servers on loopback: what it sends, and how each kind
// of peer (answering, refusing, silent, babbling, oversized) ends the check.
#include "rspamd/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace rspamd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves one connection on a thread: `script` gets the socket once the request's header
// block and body (by Content-Length) were read, and the request's text.
class OneShotServer {
  public:
    using Script = std::function<void(tcp::socket&, const std::string&)>;

    // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed,
    // so a client may connect before the thread has reached accept.
    explicit OneShotServer(Script script)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Started in the constructor's body, when all members exist, because the thread uses
        // acceptor_ and request_ through this. The object must therefore stay in place until the
        // destructor has joined the thread.
        thread_ = std::thread([this, script = std::move(script)] {
            boost::system::error_code ec;
            tcp::socket socket = acceptor_.accept(ec);
            if (ec) return;
            asio::streambuf buffer;
            asio::read_until(socket, buffer, "\r\n\r\n", ec);
            // read_until may read past the blank line, so the whole buffer is taken: it can
            // already hold the start of the body.
            std::string text(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
            const size_t length = contentLength(text);
            // Without a blank line find gives npos and the sum wraps to 3, but ec is set by then
            // and the loop below does not run.
            const size_t headerEnd = text.find("\r\n\r\n") + 4;
            while (!ec && text.size() < headerEnd + length) {
                char chunk[4096];
                const size_t got = socket.read_some(asio::buffer(chunk), ec);
                text.append(chunk, got);
            }
            // Set before the script runs, so Request returns even while a script such as Silent's
            // still holds the connection. The socket closes when the thread's function ends.
            request_.set_value(text);
            script(socket, text);
        });
    }
    ~OneShotServer() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        // Waits until the script has returned; a joinable thread destroyed without this would
        // terminate the program. The script must therefore not depend on anything that happens
        // after the peer's scope ends.
        if (thread_.joinable()) thread_.join();
    }

    base::HostPort Address() const {
        return {.host = "127.0.0.1", .port = acceptor_.local_endpoint().port()};
    }
    // Blocks until the thread has read a request, so a client must have connected. It can be
    // called once for each server: a second get_future on the same promise throws.
    std::string Request() { return request_.get_future().get(); }

  private:
    // Without the header the length is 0 and reading ends with the header block. 16 is the length
    // of "Content-Length: ", and stoul stops at the line's CR. The match is case-sensitive.
    static size_t contentLength(const std::string& text) {
        const size_t at = text.find("Content-Length: ");
        return at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::promise<std::string> request_;
    std::thread thread_;
};

void answer(tcp::socket& socket, const std::string& status, const std::string& body) {
    const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::system::error_code ec;
    // The error is dropped because a client may close before the whole reply is written, as with
    // an oversized body. An exception leaving the server's thread would end the test program.
    asio::write(socket, asio::buffer(reply), ec);
}

// Runs one check to its end on a context of its own: run returns when the coroutine is finished,
// so get does not wait, and it rethrows whatever the coroutine threw.
Outcome check(const Server& server, Query query = {},
              std::string message = "Subject: x\r\n\r\nhi") {
    asio::io_context io;
    std::future<Outcome> result =
        asio::co_spawn(io, Check(server, std::move(query), std::move(message)), asio::use_future);
    io.run();
    return result.get();
}

Server serverAt(base::HostPort address,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    return {.address = std::move(address), .password = "", .timeout = timeout};
}

// The third recipient carries a line break that would add a header "X: y" if it were written as it
// stands.
TEST(Check, SendsTheMessageWithWhatRspamdUses) {
    OneShotServer peer([](tcp::socket& socket, const std::string&) {
        answer(socket, "200 OK", R"({"action":"add header","score":7.2,"required_score":15})");
    });
    Server server = serverAt(peer.Address());
    server.password = "s3cret";
    const Query query{.from = "contact@example.com",
                      .rcpt = {"owner@example.com", "sales@example.com", "bad\r\nX: y"},
                      .helo = "mail.example.com",
                      .queueId = "<id@example.com>",
                      .ip = "203.0.113.9"};
    const std::string message = "From: contact@example.com\r\nSubject: x\r\n\r\nhello\r\n";
    const Outcome outcome = check(server, query, message);
    ASSERT_EQ(outcome.failure, Failure::none) << outcome.error;
    EXPECT_EQ(outcome.verdict.action, Action::addHeader);
    EXPECT_DOUBLE_EQ(outcome.verdict.score, 7.2);

    const std::string request = peer.Request();
    EXPECT_EQ(request.rfind("POST /checkv2 HTTP/1.1\r\n", 0), 0u) << request;
    // The break before each name and after each value ties the match to a whole header line, so a
    // longer value or a name inside another line does not count.
    for (const char* line : {"\r\nPassword: s3cret\r\n", "\r\nFrom: contact@example.com\r\n",
                             "\r\nRcpt: owner@example.com\r\n", "\r\nRcpt: sales@example.com\r\n",
                             "\r\nHelo: mail.example.com\r\n", "\r\nQueue-Id: <id@example.com>\r\n",
                             "\r\nIP: 203.0.113.9\r\n"}) {
        EXPECT_NE(request.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(request.find("X: y"), std::string::npos);  // a value with a line break is left out
    // Everything after the first blank line must be the message byte for byte, with its own
    // headers and line ends.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), message);
}

TEST(Check, LeavesOutWhatIsUnknown) {
    OneShotServer peer([](tcp::socket& socket, const std::string&) {
        answer(socket, "200 OK", R"({"action":"no action","score":0})");
    });
    Query query;
    query.ip = "not-an-address";
    const Outcome outcome = check(serverAt(peer.Address()), query);
    ASSERT_EQ(outcome.failure, Failure::none) << outcome.error;
    const std::string request = peer.Request();
    for (const char* name :
         {"\r\nIP:", "\r\nPassword:", "\r\nFrom:", "\r\nRcpt:", "\r\nHelo:", "\r\nQueue-Id:"}) {
        // The default message has only a Subject line; a From line in it would be found here as
        // well, since the search covers the body too.
        EXPECT_EQ(request.find(name), std::string::npos) << name;
    }
}

TEST(Check, EachBrokenPeerEndsInItsFailure) {
    struct Case {
        const char* name;
        OneShotServer::Script script;
        Failure failure;
        // A fragment expected somewhere in the error's text, not the whole of it.
        const char* error;
    };
    const Case cases[] = {
        {"WrongPassword",
         [](tcp::socket& s, const std::string&) { answer(s, "403 Forbidden", R"({"error":"x"})"); },
         Failure::invalid, "HTTP status 403"},
        {"NotJson", [](tcp::socket& s, const std::string&) { answer(s, "200 OK", "<html>"); },
         Failure::invalid, "not JSON"},
        {"Huge",
         [](tcp::socket& s, const std::string&) {
             // One byte over the limit, so an off-by-one in the client's check shows.
             answer(s, "200 OK", std::string(maxReplyBytes + 1, ' '));
         },
         Failure::invalid, "larger than the limit"},
        {"NotHttp",
         [](tcp::socket& s, const std::string&) {
             boost::system::error_code ec;
             asio::write(s, asio::buffer(std::string("SSH-2.0-OpenSSH\r\n\r\n")), ec);
         },
         Failure::invalid, "cannot read the reply"},
        {"ClosesWithoutReply", [](tcp::socket& s, const std::string&) { s.close(); },
         Failure::unreachable, "cannot read the reply"},
        {"Silent",
         [](tcp::socket& s, const std::string&) {
             // Holds the connection until the client gives up and closes it.
             char byte;
             boost::system::error_code ec;
             // Returns once the client's side is closed, which ends the script and lets the peer's
             // destructor finish.
             s.read_some(asio::buffer(&byte, 1), ec);
         },
         Failure::timeout, "no reply in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, as one serves a single connection. It is destroyed after
        // check has returned and the client's socket is gone, which the Silent script needs in
        // order to end.
        OneShotServer peer(c.script);
        const Outcome outcome = check(serverAt(peer.Address(), std::chrono::milliseconds(300)));
        // NotHttp and ClosesWithoutReply share the same error text, so only the kind of failure
        // tells bytes that are not HTTP from no bytes at all.
        EXPECT_EQ(outcome.failure, c.failure) << outcome.error;
        EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
    }
}

TEST(Check, NoServerIsUnreachable) {
    base::HostPort closed;
    {
        OneShotServer peer([](tcp::socket&, const std::string&) {});
        // Copied while the server still listens; its port is read from the open acceptor.
        closed = peer.Address();
        // Connect once so that the server's thread ends; then the port is free.
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), closed.port});
        // The blank line completes a header block without a Content-Length, so the server's thread
        // reads no further and runs its empty script.
        socket.write_some(asio::buffer(std::string("x\r\n\r\n")));
        peer.Request();
    }
    // The server is destroyed by now and nothing listens on its port, so the connection itself
    // must fail, not the reading of a reply.
    const Outcome outcome = check(serverAt(closed));
    EXPECT_EQ(outcome.failure, Failure::unreachable);
    EXPECT_NE(outcome.error.find("cannot connect"), std::string::npos) << outcome.error;
}

TEST(Url, AcceptsPlainHttpOnLoopbackOrPrivateAddresses) {
    struct Good {
        const char* url;
        const char* host;
        uint16_t port;
    };
    for (const Good& g : {Good{"http://127.0.0.1:11333", "127.0.0.1", 11333},
                          Good{"http://127.0.0.1:11333/", "127.0.0.1", 11333},
                          Good{"http://10.1.2.3:1", "10.1.2.3", 1},
                          Good{"http://172.31.255.255:11333", "172.31.255.255", 11333},
                          Good{"http://192.168.0.10:11333", "192.168.0.10", 11333},
                          Good{"http://[::1]:11333", "::1", 11333},
                          Good{"http://[fd12:3456::1]:11333", "fd12:3456::1", 11333}}) {
        SCOPED_TRACE(g.url);
        base::Result<base::HostPort> parsed = ParseUrl(g.url);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(parsed->host, g.host);
        EXPECT_EQ(parsed->port, g.port);
    }
    struct Bad {
        const char* url;
        const char* reason;
    };
    for (const Bad& b :
         {Bad{"https://127.0.0.1:11333", "should start with http://"},
          Bad{"127.0.0.1:11333", "should start with http://"},
          Bad{"HTTP://127.0.0.1:11333", "should start with http://"},
          Bad{"http://localhost:11333", "ADDRESS:PORT"}, Bad{"http://127.0.0.1", "ADDRESS:PORT"},
          Bad{"http://127.0.0.1:0", "ADDRESS:PORT"},
          Bad{"http://127.0.0.1:11333/checkv2", "ADDRESS:PORT"},
          Bad{"http://user@127.0.0.1:11333", "ADDRESS:PORT"},
          Bad{"http://::1:11333", "ADDRESS:PORT"},
          Bad{"http://8.8.8.8:11333", "loopback or private"},
          Bad{"http://172.32.0.1:11333", "loopback or private"},
          Bad{"http://192.169.0.1:11333", "loopback or private"},
          Bad{"http://[2001:db8::1]:11333", "loopback or private"},
          Bad{"http://[::ffff:8.8.8.8]:11333", "loopback or private"}}) {
        SCOPED_TRACE(b.url);
        base::Result<base::HostPort> parsed = ParseUrl(b.url);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().message().find(b.reason), std::string::npos)
            << parsed.error().message();
    }
}

}  // namespace
}  // namespace rspamd
