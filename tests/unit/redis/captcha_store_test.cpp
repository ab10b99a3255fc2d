// The Redis store against a scripted server on loopback: the exact commands
// on the wire, expiry rounding, failures as StoreUnavailable, and reconnection.
#include "redis/captcha_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace redis {
namespace {

// The digits of a look-up's entry, or nothing.
std::optional<captcha::Digits> digitsOf(const std::optional<captcha::Entry>& entry) {
    if (!entry) return std::nullopt;
    return entry->digits;
}

using Command = std::vector<std::string>;

// What the scripted server does with a command: the raw RESP answer, or one of these.
const std::string kClose = "<close>";    // close the connection without answering
// The connection stays open and its thread goes on reading, so the client has to give up through
// its own time limit.
const std::string kSilent = "<silent>";  // never answer

// A few Redis commands over RESP on 127.0.0.1, each connection on a thread of its own.
class FakeRedis {
  public:
    using Script = std::function<std::string(const Command&)>;

    // The port is left at zero, so the kernel picks a free one and getsockname reads it back into
    // port_. The socket listens before the constructor returns, so a client can connect at once,
    // even if acceptLoop has not yet reached accept.
    explicit FakeRedis(Script script = nullptr) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 64), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, when every member is built: acceptLoop uses mu_, open_ and
        // threads_, which are declared after acceptor_.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // The order matters. Shutting the listener down wakes the blocked accept; joining the acceptor
    // then guarantees that no further connection is added; only after that does DropConnections
    // reach every open one and end its blocked read.
    ~FakeRedis() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        DropConnections();
        // The threads are moved out under the lock but joined without it, because serve takes mu_
        // on its way out and would deadlock with a join that held it.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
        ::close(listener_);
    }

    int port() const { return port_; }

    // As a restart does: every open connection is closed by the server.
    void DropConnections() {
        std::lock_guard lock(mu_);
        // Shut down but not closed: the descriptor belongs to serve, whose read now reports the
        // end and which then erases and closes it.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

    // Every command received, each with the number of its connection (from 1).
    std::vector<std::pair<int, Command>> commands() {
        std::lock_guard lock(mu_);
        return commands_;
    }
    int connections() {
        std::lock_guard lock(mu_);
        return connections_;
    }

  private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // Held until the thread is registered. A client that hangs up at once makes serve wait
            // here, so its fd is in open_ before serve tries to erase it.
            std::lock_guard lock(mu_);
            int n = ++connections_;
            open_.push_back(fd);
            threads_.emplace_back([this, fd, n] { serve(fd, n); });
        }
    }

    // The next RESP array of bulk strings; false at the end of the connection.
    static bool readCommand(int fd, std::string& buf, Command& out) {
        // Takes one line off the front of buf, without its CRLF, reading more when none is
        // complete. Surplus bytes stay in buf for the next argument or command, so buf must live
        // as long as the connection.
        auto line = [&](std::string& l) {
            for (;;) {
                size_t end = buf.find("\r\n");
                if (end != std::string::npos) {
                    l = buf.substr(0, end);
                    buf.erase(0, end + 2);
                    return true;
                }
                char chunk[4096];
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) return false;
                buf.append(chunk, static_cast<size_t>(n));
            }
        };
        std::string l;
        if (!line(l) || l.empty() || l[0] != '*') return false;
        // The header gives the number of arguments: "*2", "$3", "GET", "$1", "x", each ended by
        // CRLF, becomes {"GET", "x"}.
        out.assign(std::stoul(l.substr(1)), "");
        for (auto& arg : out) {
            if (!line(l) || l.empty() || l[0] != '$') return false;
            size_t len = std::stoul(l.substr(1));
            // An argument is taken by its length and not by searching for CRLF, so it may contain
            // any bytes. The two extra are its closing CRLF: "$3" waits for five bytes, keeps
            // three and drops five.
            while (buf.size() < len + 2) {
                char chunk[4096];
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) return false;
                buf.append(chunk, static_cast<size_t>(n));
            }
            arg = buf.substr(0, len);
            buf.erase(0, len + 2);
        }
        return true;
    }

    // Keeps just enough state for a round trip. The PX arguments of SET are ignored, so entries do
    // not expire here; tests check the lifetime on the recorded command instead.
    std::string standard(const Command& c) {
        auto bulk = [](const std::string& s) {
            return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
        };
        // One lock spans the look-up and the erase, so of two GETDELs for the same key on
        // different connections one gets the value and the other the null reply.
        std::lock_guard lock(mu_);
        if (c[0] == "SET") {
            data_[c[1]] = c[2];
            return "+OK\r\n";
        }
        if (c[0] == "GET" || c[0] == "GETDEL") {
            auto it = data_.find(c[1]);
            if (it == data_.end()) return "$-1\r\n";
            std::string value = it->second;
            if (c[0] == "GETDEL") data_.erase(it);
            return bulk(value);
        }
        if (c[0] == "AUTH" || c[0] == "SELECT") return "+OK\r\n";
        return "-ERR unknown command '" + c[0] + "'\r\n";
    }

    void serve(int fd, int n) {
        std::string buf;
        Command c;
        while (readCommand(fd, buf, c)) {
            {
                // Recorded before the answer goes out, so a test that has its answer is sure to
                // find the command in commands().
                std::lock_guard lock(mu_);
                commands_.push_back({n, c});
            }
            std::string answer = script_ ? script_(c) : "";
            // An empty result from the script means the usual answer, so a script can change one
            // command and leave the others working.
            if (answer.empty()) answer = standard(c);
            if (answer == kClose) break;
            if (answer == kSilent) continue;
            if (::write(fd, answer.data(), answer.size()) < 0) break;
        }
        std::lock_guard lock(mu_);
        // Erased before the close and under the same lock. Otherwise DropConnections could shut
        // down a number the system had already given to another socket.
        std::erase(open_, fd);
        ::close(fd);
    }

    // Called without mu_ from each connection's own thread, so a script with state of its own
    // would have to guard it.
    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    // Guards all the fields below it, which the acceptor, the connection threads and the test
    // share.
    std::mutex mu_;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> threads_;
    std::vector<int> open_;
    std::vector<std::pair<int, Command>> commands_;
    std::map<std::string, std::string> data_;
    int connections_ = 0;
};

class RedisStore : public testing::Test {
  protected:
    // A server that closed the connection must not end the test program.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    static Url urlOf(const FakeRedis& server, std::string password = "", int64_t db = 0) {
        return Url{.host = "127.0.0.1", .port = server.port(), .password = password, .db = db};
    }
    static std::string key(const std::string& id) { return std::string(keyPrefix) + id; }
};

TEST_F(RedisStore, CommandsOnTheWire) {
    FakeRedis server;
    auto store = NewStore(urlOf(server, "s3cret", 3), std::chrono::minutes(10));
    store->Set("abc", {1, 2, 3, 0});
    EXPECT_EQ(digitsOf(store->Get("abc", false)), (captcha::Digits{1, 2, 3, 0}));
    // The second argument turns the read into GETDEL, which removes the entry, so both later
    // look-ups find nothing.
    EXPECT_EQ(digitsOf(store->Get("abc", true)), (captcha::Digits{1, 2, 3, 0}));
    EXPECT_EQ(digitsOf(store->Get("abc", true)), std::nullopt);
    EXPECT_EQ(digitsOf(store->Get("abc", false)), std::nullopt);
    // AUTH and SELECT once, on the one connection that is then kept.
    std::vector<std::pair<int, Command>> expected{
        {1, {"AUTH", "s3cret"}},
        {1, {"SELECT", "3"}},
        {1, {"SET", key("abc"), "1230", "PX", "600000"}},
        {1, {"GET", key("abc")}},
        {1, {"GETDEL", key("abc")}},
        {1, {"GETDEL", key("abc")}},
        {1, {"GET", key("abc")}},
    };
    EXPECT_EQ(server.commands(), expected);
}

TEST_F(RedisStore, DefaultsSendNeitherAuthNorSelect) {
    FakeRedis server;
    auto store = NewStore(urlOf(server), std::chrono::seconds(1));
    store->Set("x", {});
    // An entry without digits is still an entry: the empty value must come back as empty Digits,
    // not as nullopt.
    EXPECT_EQ(digitsOf(store->Get("x", false)), captcha::Digits{});
    ASSERT_EQ(server.commands().size(), 2u);
    EXPECT_EQ(server.commands()[0].second, (Command{"SET", key("x"), "", "PX", "1000"}));
}

TEST_F(RedisStore, LifetimeRoundsUpToWholeMilliseconds) {
    using std::chrono::nanoseconds;
    // One nanosecond over a millisecond already gives 2. The year, 8760 hours of 3600000 ms each,
    // does not fit in 32 bits.
    const std::pair<nanoseconds, const char*> cases[] = {
        {nanoseconds(1), "1"},
        {nanoseconds(999999), "1"},
        {nanoseconds(1000000), "1"},
        {nanoseconds(1000001), "2"},
        {std::chrono::hours(24 * 365), "31536000000"},
    };
    for (const auto& [lifetime, px] : cases) {
        FakeRedis server;
        NewStore(urlOf(server), lifetime)->Set("id", {7});
        ASSERT_EQ(server.commands().size(), 1u);
        // Index 4 is the number after SET, the key, the value and PX.
        EXPECT_EQ(server.commands()[0].second[4], px) << lifetime.count();
    }
}

TEST_F(RedisStore, NonPositiveLifetimeIsRefused) {
    FakeRedis server;
    EXPECT_THROW(NewStore(urlOf(server), std::chrono::nanoseconds(0)), std::invalid_argument);
    EXPECT_THROW(NewStore(urlOf(server), std::chrono::nanoseconds(-1)), std::invalid_argument);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(RedisStore, ValueNotWrittenByTheStoreCountsAsAbsent) {
    // The reply is a well-formed string of two bytes, but "x" is no digit. The store must report
    // no entry instead of throwing.
    FakeRedis server([](const Command& c) { return c[0] == "GET" ? "$2\r\n1x\r\n" : ""; });
    EXPECT_EQ(digitsOf(NewStore(urlOf(server), std::chrono::seconds(1))->Get("id", false)),
              std::nullopt);
}

// Each failure throws StoreUnavailable with this message; the password never shows.
TEST_F(RedisStore, FailuresThrowStoreUnavailable) {
    struct Case {
        const char* name;
        FakeRedis::Script script;
        std::string message;  // after "redis 127.0.0.1:<port>: "
    };
    const Case cases[] = {
        {"error reply",
         [](const Command& c) {
             // AUTH and SELECT get their usual answers, so the failure comes from the command
             // itself and its message has no "refused" prefix.
             return c[0] == "GETDEL" ? "-ERR unknown command 'GETDEL'\r\n" : "";
         },
         "ERR unknown command 'GETDEL'"},
        {"wrong password",
         [](const Command& c) {
             return c[0] == "AUTH" ? "-WRONGPASS invalid username-password pair\r\n" : "";
         },
         "AUTH refused: WRONGPASS invalid username-password pair"},
        {"unknown database",
         [](const Command& c) {
             return c[0] == "SELECT" ? "-ERR DB index is out of range\r\n" : "";
         },
         "SELECT refused: ERR DB index is out of range"},
        {"closed at once", [](const Command&) { return kClose; }, "Server closed the connection"},
        {"odd reply", [](const Command& c) { return c[0] == "GETDEL" ? ":1\r\n" : ""; },
         "unexpected reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRedis server(c.script);
        // The password and the non-zero database make the store send AUTH and SELECT, which two of
        // the cases need in order to fail there.
        auto store = NewStore(urlOf(server, "s3cret", 1), std::chrono::seconds(1));
        try {
            digitsOf(store->Get("id", true));
            ADD_FAILURE() << "no exception";
        } catch (const captcha::StoreUnavailable& e) {
            EXPECT_EQ(std::string(e.what()),
                      "redis 127.0.0.1:" + std::to_string(server.port()) + ": " + c.message);
        }
        // A fresh connection that fails is not tried again.
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(RedisStore, NothingListening) {
    int port;
    {
        // Used just to obtain a port: the destructor closes the listener at the end of the block,
        // so connecting to that number is refused.
        FakeRedis gone;
        port = gone.port();
    }
    // Outside the try on purpose: building the store must succeed without a server, and the
    // failure is expected from Set.
    auto store = NewStore(Url{.host = "127.0.0.1", .port = port, .password = "", .db = 0},
                          std::chrono::seconds(1));
    try {
        store->Set("id", {1});
        ADD_FAILURE() << "no exception";
    } catch (const captcha::StoreUnavailable& e) {
        EXPECT_EQ(std::string(e.what()),
                  "redis 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
}

TEST_F(RedisStore, SilentServerTimesOut) {
    // Without a password and with database 0 the SET goes out first, so it is the command left
    // waiting.
    FakeRedis server([](const Command&) { return kSilent; });
    auto store = NewStore(urlOf(server), std::chrono::seconds(1));
    try {
        store->Set("id", {1});
        ADD_FAILURE() << "no exception";
    } catch (const captcha::StoreUnavailable& e) {
        EXPECT_EQ(std::string(e.what()), "redis 127.0.0.1:" + std::to_string(server.port()) +
                                             ": no answer within 1000 ms");
    }
}

TEST_F(RedisStore, KeptConnectionClosedByTheServerIsReplacedOnce) {
    FakeRedis server;
    auto store = NewStore(urlOf(server, "s3cret"), std::chrono::seconds(10));
    store->Set("a", {1});
    server.DropConnections();
    // The kept connection is found closed; the command goes out again on a new one.
    EXPECT_EQ(digitsOf(store->Get("a", true)), captcha::Digits{1});
    EXPECT_EQ(server.connections(), 2);
    auto commands = server.commands();
    // The checks below count from the end, so it makes no difference whether the first attempt was
    // still recorded on connection 1. The new connection has to repeat AUTH before the command.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[commands.size() - 2], (std::pair<int, Command>{2, {"AUTH", "s3cret"}}));
    EXPECT_EQ(commands.back(), (std::pair<int, Command>{2, {"GETDEL", key("a")}}));
    // And the new connection is kept.
    store->Set("b", {2});
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(RedisStore, ManyThreadsShareAFewConnections) {
    FakeRedis server;
    auto store = NewStore(urlOf(server), std::chrono::seconds(10));
    constexpr int threads = 8, rounds = 200;
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is shared by
        // reference and outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Ids such as "3-17" are unique to a thread and round, so no other thread can take
                // the entry between Set and Get.
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                store->Set(id, {static_cast<uint8_t>(i % 10)});
                if (digitsOf(store->Get(id, true)) ==
                    captcha::Digits{static_cast<uint8_t>(i % 10)}) {
                    ++answered;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(answered.load(), threads * rounds);
    // At most eight commands are under way at once, so more than eight connections for the 3200
    // commands would mean that they are not being reused.
    EXPECT_LE(server.connections(), threads);
}

}  // namespace
}  // namespace redis
