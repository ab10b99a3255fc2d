// Tests of the listener over loopback: listen failures, the pause after accept failures, the
// time limits, the connection cap, and ListenAndServe with one or several listeners, ending
// when one breaks.
#include "http/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "unit/http/test_router.h"
#include "unit/stderr_capture.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking loopback client; every read gives up after a few seconds so that a broken
// server fails the test instead of hanging it.
class Client {
  public:
    explicit Client(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        timeval patience{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until the answer's header and a body of Content-Length bytes are in.
    std::string ReadAnswer() {
        std::string in;
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                std::smatch m;
                if (std::regex_search(in, m, std::regex("Content-Length: (\\d+)\r\n"))) {
                    length = std::stoul(m[1]);
                }
                if (in.size() >= end + 4 + length) return in;
            }
            if (!readSome(in)) return in;
        }
    }
    // Reads until the server closes; nullopt when it kept the connection open for the whole
    // patience of the read.
    std::optional<std::string> ReadToClose() {
        std::string in;
        for (;;) {
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return in;
            if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(in) : std::nullopt;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    // True when nothing arrives within `wait`.
    bool Silent(std::chrono::milliseconds wait) {
        timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
        timeval patience{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

  private:
    bool readSome(std::string& in) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
};

const std::string kRequest = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";

bool isNotFound(const std::string& answer) {
    return answer.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0 && answer.size() > 19 &&
           answer.substr(answer.size() - 19) == "404 page not found\n";
}

// An accept loop on 127.0.0.1 with its own io_context on a thread of its own.
class Server {
  public:
    explicit Server(Limits limits = {}) {
        tcp::acceptor acceptor(ioc_);
        base::Error err = Listen(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        if (err) throw std::runtime_error(err.message());
        port_ = acceptor.local_endpoint().port();
        asio::co_spawn(asio::make_strand(ioc_),
                       AcceptLoop(std::move(acceptor), &TestRouter(), limits),
                       [this](std::exception_ptr, base::Error failure) { result_ = failure; });
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Server() {
        ioc_.stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }

  private:
    asio::io_context ioc_;
    unsigned short port_ = 0;
    base::Error result_;
    std::thread thread_;
};

TEST(Listen, FailureCarriesTheSystemsDescription) {
    asio::io_context ioc;
    tcp::acceptor taken(ioc);
    ASSERT_FALSE(Listen(taken, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    tcp::endpoint endpoint = taken.local_endpoint();

    base::Error err = ListenAndServe(ioc, endpoint, TestRouter(), 2);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Address already in use");

    tcp::acceptor other(ioc);
    err = Listen(other, tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Cannot assign requested address");
}

TEST(FormatPause, AsDurations) {
    EXPECT_EQ(FormatPause(5ms), "5ms");
    EXPECT_EQ(FormatPause(640ms), "640ms");
    EXPECT_EQ(FormatPause(1000ms), "1s");
    EXPECT_EQ(FormatPause(1280ms), "1.28s");
}

TEST(FormatEndpoint, BracketsIpv6) {
    EXPECT_EQ(FormatEndpoint(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8000)),
              "127.0.0.1:8000");
    EXPECT_EQ(FormatEndpoint(tcp::endpoint(asio::ip::make_address("::1"), 80)), "[::1]:80");
}

TEST(AcceptLoop, ServesAndKeepsServingAfterAHandlerThrows) {
    Server server;
    unit::StderrCapture stderrCapture;
    {
        Client thrower(server.port());
        thrower.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(thrower.ReadToClose(), "");
    }
    std::string log = stderrCapture.Stop();
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex("http: request from 127\\.0\\.0\\.1:\\d+ abandoned: random source failed\n")))
        << log;
    Client next(server.port());
    next.Send(kRequest);
    EXPECT_TRUE(isNotFound(next.ReadAnswer()));
    next.Send(kRequest);
    EXPECT_TRUE(isNotFound(next.ReadAnswer()));
}

TEST(AcceptLoop, RefusedRequestIsAnsweredBeforeTheClose) {
    Server server;
    Client client(server.port());
    // Refused on the header; the unread rest of the body does not keep the answer from the
    // client.
    client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
                std::string(100000, 'x'));
    std::this_thread::sleep_for(50ms);  // the answer and the close happen before the read
    std::optional<std::string> answer = client.ReadToClose();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << *answer;
}

// Limits with every client time limit set to `limit`.
Limits clientLimits(Duration limit) {
    Limits limits;
    limits.headerRead = limit;
    limits.bodyRead = limit;
    limits.idle = limit;
    return limits;
}

TEST(AcceptLoop, TimeLimitsCloseStalledConnections) {
    Server server(clientLimits(100ms));
    struct Case {
        const char* name;
        std::string send;
        std::string answer;  // what comes before the close
    } cases[] = {
        {"nothing sent", "", ""},
        {"partial header", "GET /nothing HTTP/1.1\r\nHost:", ""},
        {"partial body", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
        {"idle after an answer", kRequest, "404"},
    };
    for (const Case& c : cases) {
        Client client(server.port());
        client.Send(c.send);
        std::optional<std::string> got = client.ReadToClose();
        ASSERT_TRUE(got) << c.name << ": still open";
        if (c.answer.empty()) {
            EXPECT_EQ(*got, "") << c.name;
        } else {
            EXPECT_TRUE(isNotFound(*got)) << c.name << ": " << *got;
        }
    }
}

TEST(AcceptLoop, TimeLimitsDoNotCutAHandlerShort) {
    Server server(clientLimits(50ms));
    Client client(server.port());
    client.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
    std::string answer = client.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 4), "slow");
}

TEST(AcceptLoop, ShortLimitAfterALongOneStillHolds) {
    Limits limits;
    limits.headerRead = 100ms;
    limits.idle = 30s;
    Server server(limits);
    Client client(server.port());
    client.Send(kRequest);
    ASSERT_TRUE(isNotFound(client.ReadAnswer()));
    std::this_thread::sleep_for(150ms);  // idle, and past the first header limit
    client.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n");
    // The header limit ends the connection long before the idle limit would.
    EXPECT_EQ(client.ReadToClose(), "");
}

TEST(AcceptLoop, WaitsAtTheConnectionCap) {
    Limits limits;
    limits.connections = 2;
    Server server(limits);
    std::optional<Client> first(server.port());
    Client second(server.port());
    first->Send(kRequest);
    second.Send(kRequest);
    ASSERT_TRUE(isNotFound(first->ReadAnswer()));
    ASSERT_TRUE(isNotFound(second.ReadAnswer()));

    Client third(server.port());  // the kernel completes the handshake; nobody accepts yet
    third.Send(kRequest);
    EXPECT_TRUE(third.Silent(200ms));
    first.reset();
    EXPECT_TRUE(isNotFound(third.ReadAnswer()));
}

int lowestFreeDescriptor() {
    int fd = ::dup(STDERR_FILENO);
    ::close(fd);
    return fd;
}

// With the descriptor limit set so that the client's socket takes the last descriptor, the
// server's accept fails with EMFILE until the limit is raised again.
std::string acceptWhileOutOfDescriptors(const Server& server) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    unit::StderrCapture stderrCapture;  // opens a file: before the limit is set
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor() + 1);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    std::optional<Client> client;
    try {
        client.emplace(server.port());
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    std::this_thread::sleep_for(100ms);  // 5 + 10 + 20 + 40 ms of pauses, and part of the next
    ::setrlimit(RLIMIT_NOFILE, &saved);
    client->Send(kRequest);
    std::string answer = client->ReadAnswer();
    std::string log = stderrCapture.Stop();
    EXPECT_TRUE(isNotFound(answer)) << answer;
    return log;
}

TEST(AcceptLoop, PausesAfterTemporaryFailuresAndRecovers) {
    Server server;
    const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    // The pauses double from 5 ms; how many fit into the wait depends on how busy the
    // machine is, so any prefix of the sequence passes.
    auto line = [&](const char* pause) {
        return stamp + "http: Accept error: Too many open files; retrying in " + pause + "\n";
    };
    const std::regex retries(line("5ms") + "(" + line("10ms") + "(" + line("20ms") + "(" +
                             line("40ms") + "(" + line("80ms") + "(" + line("160ms") +
                             ")?)?)?)?)?");
    for (int round = 0; round < 2; ++round) {
        // The pause starts again at 5 ms after a successful accept.
        std::string log = acceptWhileOutOfDescriptors(server);
        EXPECT_TRUE(std::regex_match(log, retries)) << "round " << round << ":\n" << log;
    }
}

TEST(IsTemporaryAcceptError, Kinds) {
    for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EPROTO}) {
        EXPECT_TRUE(IsTemporaryAcceptError({e, boost::system::system_category()})) << e;
    }
    for (int e : {EBADF, EINVAL, ENOTSOCK}) {
        EXPECT_FALSE(IsTemporaryAcceptError({e, boost::system::system_category()})) << e;
    }
    EXPECT_FALSE(IsTemporaryAcceptError(asio::error::operation_aborted));
}

// The listening socket of this process bound to 127.0.0.1 (and `port`, unless 0), found
// among its descriptors.
int findListener(unsigned short port = 0) {
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in addr{};
        socklen_t alen = sizeof addr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 &&
            addr.sin_family == AF_INET && addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            (port == 0 || ntohs(addr.sin_port) == port)) {
            return fd;
        }
    }
    return -1;
}

// findListener, retried while the serving thread opens its listeners: -1 if none comes.
int awaitListener(unsigned short port = 0) {
    for (int i = 0; i < 500; ++i) {
        if (int fd = findListener(port); fd >= 0) return fd;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

TEST(ListenAndServe, ServesUntilTheListenerBreaks) {
    asio::io_context ioc;
    base::Error result;
    std::thread serving([&] {
        result = ListenAndServe(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                TestRouter(), 3);
    });
    const int fd = awaitListener();
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
    {
        Client client(ntohs(addr.sin_port));
        client.Send(kRequest);
        EXPECT_TRUE(isNotFound(client.ReadAnswer()));
    }
    // Shutting a listening socket makes accept fail with EINVAL: not temporary, so serving ends.
    ::shutdown(fd, SHUT_RDWR);
    serving.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result.message(), "Invalid argument");
}

// A loopback port nobody listens on at the moment.
unsigned short freePort() {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

TEST(ListenAndServe, ServesSeveralListenersAndCountsTheirConnections) {
    Router other;  // answers 404 everywhere, like testRouter, but is another router
    const unsigned short first = freePort();
    const unsigned short second = freePort();
    const Listener listeners[] = {
        {tcp::endpoint(asio::ip::address_v4::loopback(), first), &TestRouter()},
        {tcp::endpoint(asio::ip::address_v4::loopback(), second), &other},
    };
    asio::io_context ioc;
    ServeFailure result;
    std::thread serving([&] { result = ListenAndServe(ioc, listeners, 2); });
    const int secondFd = awaitListener(second);
    ASSERT_GE(secondFd, 0);
    auto waitForCount = [](const OpenConnections& open, size_t count) {
        for (int i = 0; i < 500 && open->load() != count; ++i) std::this_thread::sleep_for(10ms);
        return open->load();
    };
    {
        Client a(first);
        Client b(second);
        Client c(second);
        for (Client* client : {&a, &b, &c}) {
            client->Send(kRequest);
            EXPECT_TRUE(isNotFound(client->ReadAnswer()));
        }
        // Kept alive, each connection counts on its own listener.
        EXPECT_EQ(waitForCount(listeners[0].open, 1), 1u);
        EXPECT_EQ(waitForCount(listeners[1].open, 2), 2u);
    }
    EXPECT_EQ(waitForCount(listeners[0].open, 0), 0u);
    EXPECT_EQ(waitForCount(listeners[1].open, 0), 0u);
    // The second listener breaks: serving ends, and says which one it was.
    ::shutdown(secondFd, SHUT_RDWR);
    serving.join();
    EXPECT_EQ(result.listener, 1u);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error.message(), "Invalid argument");
}

TEST(ListenAndServe, ListenerThatCannotOpenIsNamedAndTheOthersClosed) {
    asio::io_context ioc;
    tcp::acceptor taken(ioc);
    ASSERT_FALSE(Listen(taken, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    const tcp::endpoint free(asio::ip::address_v4::loopback(), freePort());
    const Listener listeners[] = {{free, &TestRouter()}, {taken.local_endpoint(), &TestRouter()}};
    ServeFailure result = ListenAndServe(ioc, listeners, 2);
    EXPECT_EQ(result.listener, 1u);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error.message(), "Address already in use");
    // The first listener was opened and closed again: its address can be taken.
    tcp::acceptor again(ioc);
    EXPECT_FALSE(Listen(again, free));
}

// The port of this process's listener on 127.0.0.1, once it is there; 0 if it never comes.
unsigned short waitForListener() {
    const int fd = awaitListener();
    if (fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
    return ntohs(addr.sin_port);
}

bool connectRefused(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
}

// A stop closes the listener, lets the request being handled finish with "Connection: close",
// does not wait for a connection idle between requests, and ends in success.
TEST(ListenAndServe, DrainAnswersWhatWasReadThenReturnsSuccess) {
    asio::io_context ioc;
    Drain drain;
    base::Error result = base::Error::Of("still serving");
    std::thread serving([&] {
        result = ListenAndServe(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                TestRouter(), 3, Limits{}, &drain);
    });
    unsigned short port = waitForListener();
    ASSERT_NE(port, 0);

    Client idle(port);
    idle.Send(kRequest);
    EXPECT_TRUE(isNotFound(idle.ReadAnswer()));
    // Between requests a connection is not counted (once the server is past its answer).
    for (int i = 0; i < 500 && drain.InProgress() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(drain.InProgress(), 0u);

    Client busy(port);
    busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 500 && drain.InProgress() == 0; ++i) std::this_thread::sleep_for(1ms);
    drain.Stop();
    EXPECT_TRUE(drain.Stopping());
    std::optional<std::string> answer = busy.ReadToClose();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
    EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
    EXPECT_EQ(answer->substr(answer->size() - 4), "slow");

    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i) {
        refused = connectRefused(port);
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    for (int i = 0; i < 500 && drain.InProgress() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(drain.InProgress(), 0u);

    ioc.stop();  // the owner is done waiting
    serving.join();
    EXPECT_FALSE(result) << result.message();
}

}  // namespace
}  // namespace http
