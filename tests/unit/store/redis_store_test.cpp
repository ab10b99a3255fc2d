// The Redis store against a scripted server on loopback: the exact commands
// on the wire, values and ages, expiry rounding, failures as errors,
// reconnection, and a silent server that never holds up the loop.
#include "store/redis_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace redis_test {
namespace {

using CaptchaStore = store::RedisStore;
using Url = store::RedisUrl;
// The expected keys and bounds below come from the store's own constants, so the tests follow a
// change of prefix or limit without being edited.
constexpr std::string_view keyPrefix = store::redisKeyPrefix;
constexpr size_t maxConnections = store::redisMaxConnections;
constexpr size_t maxPendingCalls = store::redisMaxPendingCalls;

using Command = std::vector<std::string>;

// What the scripted server does with a command: the raw RESP answer, or one of these.
const std::string kClose = "<close>";    // close the connection without answering
// The serving thread compares the whole answer with these two and never sends them. After this one
// the connection stays open and later commands are still read and recorded.
const std::string kSilent = "<silent>";  // never answer

// A few Redis commands over RESP on 127.0.0.1, each connection on a thread of its own.
class FakeRedis {
  public:
    using Script = std::function<std::string(const Command&)>;

    // The socket is bound and listening before the constructor returns, so a store may connect at
    // once; the kernel queues the connection until acceptLoop takes it.
    explicit FakeRedis(Script script = nullptr) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one, which is read back below.
        // Several servers can therefore run side by side in one test.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 64), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, not in the initializer list: the thread uses mu_, open_ and other
        // members declared after acceptor_, and these exist only once the body runs.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // The order matters. Shutting the listener makes accept fail and ends the acceptor, so no
    // connection can be added afterwards; only then are the open ones cut, which ends their reads
    // and lets their threads be joined.
    ~FakeRedis() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        DropConnections();
        std::vector<std::thread> threads;
        {
            // The threads are moved out under the lock but joined without it: serve takes mu_ on
            // its way out, so joining while holding it would deadlock.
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
        // Only shut down, not closed: the descriptor belongs to its serving thread, which then
        // reads the end of the stream, removes it from open_ and closes it.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

    // Every command received, each with the number of its connection (from 1).
    std::vector<std::pair<int, Command>> commands() {
        std::lock_guard lock(mu_);
        // A copy, because connection threads may still be appending while the test looks at it.
        return commands_;
    }
    // Connections accepted so far, including those closed since; a test tells a reconnection by
    // this number going up.
    int connections() {
        std::lock_guard lock(mu_);
        return connections_;
    }

  private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // Held until the thread is stored, so that number, descriptor and thread are recorded
            // together. The descriptor is listed before serve can try to remove it.
            std::lock_guard lock(mu_);
            int n = ++connections_;
            open_.push_back(fd);
            threads_.emplace_back([this, fd, n] { serve(fd, n); });
        }
    }

    // The next RESP array of bulk strings; false at the end of the connection.
    static bool readCommand(int fd, std::string& buf, Command& out) {
        // Takes one line without its CRLF from the front of buf, reading more only when no full
        // line is there. Bytes after it stay in buf for the next call, so commands that arrive
        // together in one read are not lost.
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
        // The array header gives the number of arguments: "*2", "$3", "GET", "$1", "x", each ended
        // by CRLF, becomes {"GET", "x"}.
        out.assign(std::stoul(l.substr(1)), "");
        for (auto& arg : out) {
            if (!line(l) || l.empty() || l[0] != '$') return false;
            size_t len = std::stoul(l.substr(1));
            // The two extra bytes are the CRLF after the argument. Waiting for a byte count, not
            // for a line end, keeps an argument that itself contains CRLF whole.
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

    // The answer when the script has none. SET ignores its options, so nothing ever expires here
    // and the tests check expiry by the PX argument alone; AUTH accepts any credentials.
    std::string standard(const Command& c) {
        auto bulk = [](const std::string& s) {
            return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
        };
        // data_ is shared by all connections, so a value set on one is found through another. The
        // reconnection tests depend on that.
        std::lock_guard lock(mu_);
        if (c[0] == "SET") {
            data_[c[1]] = c[2];
            return "+OK\r\n";
        }
        if (c[0] == "GET" || c[0] == "GETDEL") {
            auto it = data_.find(c[1]);
            if (it == data_.end()) return "$-1\r\n";
            // Copied before the erase, which would invalidate the iterator.
            std::string value = it->second;
            if (c[0] == "GETDEL") data_.erase(it);
            return bulk(value);
        }
        if (c[0] == "AUTH" || c[0] == "SELECT") return "+OK\r\n";
        return "-ERR unknown command '" + c[0] + "'\r\n";
    }

    // Runs on the connection's own thread until the client leaves, the script asks for a close or
    // sending fails. The script sees each command first, and an empty string from it means the
    // standard answer.
    void serve(int fd, int n) {
        std::string buf;
        Command c;
        while (readCommand(fd, buf, c)) {
            {
                // Recorded before it is answered, so once a call on the store has its reply,
                // commands() already holds what was sent. Commands that are cut off or left
                // unanswered are recorded too.
                std::lock_guard lock(mu_);
                commands_.push_back({n, c});
            }
            // Called without the lock, since standard takes mu_ itself. Scripts run on connection
            // threads, possibly several at once, so counters they change must be atomic.
            std::string answer = script_ ? script_(c) : "";
            if (answer.empty()) answer = standard(c);
            if (answer == kClose) break;
            if (answer == kSilent) continue;
            // A client that left must not end the test by SIGPIPE.
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
        // Removing and closing happen under one lock. Otherwise DropConnections could shut down a
        // number that the kernel had already given to another socket.
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    // Guards the members below it. The script, the listener and the port are set before the first
    // thread starts and are not changed afterwards.
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<int> open_;
    std::vector<std::pair<int, Command>> commands_;
    std::map<std::string, std::string> data_;
    int connections_ = 0;
};

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Where the fixture's clock starts, in milliseconds since the epoch, and so the stamp expected
// after the colon in values stored before a test moves the clock.
constexpr int64_t issuedMs = 1734750000123;

// The store keeps reading its connections, so the loop never runs out of
// work: it is stopped once `op` has its result.
template <class T>
asio::awaitable<void> into(asio::awaitable<T> op, std::optional<T>* out, asio::io_context* io) {
    // The result is stored before the loop is stopped, so await finds it when run returns.
    out->emplace(co_await std::move(op));
    io->stop();
}

// Completion handler for the spawned coroutines: an exception that escapes one is thrown out of
// io.run() and fails the test instead of being lost.
void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// The loop runs only inside await or where a test runs it itself. Between calls a store makes no
// progress, so it notices a connection dropped in the meantime during the next call at the
// earliest.
class RedisStore : public testing::Test {
  protected:
    // The store's clock reads `now`, which a test may move.
    std::unique_ptr<CaptchaStore> storeFor(const FakeRedis& server,
                                           std::chrono::nanoseconds lifetime = 10min,
                                           std::string password = "", int64_t db = 0) {
        return storeAt(urlOf(server, std::move(password), db), lifetime);
    }
    std::unique_ptr<CaptchaStore> storeAt(Url url, std::chrono::nanoseconds lifetime = 10min) {
        // The clock reads the fixture's member through this, so moving now affects stores already
        // made, and a store must not outlive its fixture.
        return std::make_unique<CaptchaStore>(std::move(url), lifetime, io.get_executor(),
                                              [this] { return now; });
    }
    static Url urlOf(const FakeRedis& server, std::string password = "", int64_t db = 0) {
        return Url{.host = "127.0.0.1", .port = server.port(), .password = password, .db = db};
    }
    static std::string key(const std::string& id) { return std::string(keyPrefix) + id; }

    // Runs `op` to its end on the test's loop.
    template <class T>
    T await(asio::awaitable<T> op) {
        std::optional<T> out;
        asio::co_spawn(io, into(std::move(op), &out, &io), rethrow);
        // The previous await left the loop stopped, and run on a stopped loop returns at once;
        // without the restart a second call would find out empty.
        io.restart();
        io.run();
        return std::move(*out);
    }
    // A failed call is reported as a test failure and then reads as an absent entry, so callers
    // handle only found or not found. Tests of failures await the result directly.
    std::optional<captcha::Entry> get(CaptchaStore& store, const std::string& id, bool clear) {
        auto result = await(store.Get(id, clear));
        EXPECT_TRUE(result.ok()) << result.error().message();
        return result.ok() ? *result : std::nullopt;
    }
    static std::optional<captcha::Digits> digitsOf(const std::optional<captcha::Entry>& e) {
        if (!e) return std::nullopt;
        return e->digits;
    }

    // Declared first, so that it outlives the stores made on it.
    asio::io_context io;
    std::chrono::system_clock::time_point now{std::chrono::milliseconds(issuedMs)};
};

TEST_F(RedisStore, CommandsOnTheWire) {
    FakeRedis server;
    auto store = storeFor(server, 10min, "s3cret", 3);
    EXPECT_FALSE(await(store->Set("abc", {1, 2, 3, 0})));
    // The stored stamp is 1734750000123 and the clock now reads 1734750001623, so the age must be
    // 1500 ms.
    now += 1500ms;
    auto entry = get(*store, "abc", false);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->digits, (captcha::Digits{1, 2, 3, 0}));
    EXPECT_EQ(entry->age, 1500ms);
    // With clear set the store sends GETDEL, which removes the value as it is read. The two reads
    // after it, one of each kind, must therefore find nothing.
    EXPECT_EQ(digitsOf(get(*store, "abc", true)), (captcha::Digits{1, 2, 3, 0}));
    EXPECT_EQ(get(*store, "abc", true), std::nullopt);
    EXPECT_EQ(get(*store, "abc", false), std::nullopt);
    // AUTH and SELECT once, on the one connection that is then kept.
    std::vector<std::pair<int, Command>> expected{
        {1, {"AUTH", "s3cret"}},
        {1, {"SELECT", "3"}},
        {1, {"SET", key("abc"), "1230:" + std::to_string(issuedMs), "PX", "600000"}},
        {1, {"GET", key("abc")}},
        {1, {"GETDEL", key("abc")}},
        {1, {"GETDEL", key("abc")}},
        {1, {"GET", key("abc")}},
    };
    // Compares the whole history, so an extra command or a second connection fails too. The digits
    // 1, 2, 3, 0 travel as "1230", and ten minutes become 600000 ms.
    EXPECT_EQ(server.commands(), expected);
}

TEST_F(RedisStore, DefaultsSendNeitherAuthNorSelect) {
    FakeRedis server;
    auto store = storeFor(server, 1s);
    EXPECT_FALSE(await(store->Set("x", {7})));
    // Fatal on a mismatch, because the next check indexes the first command.
    ASSERT_EQ(server.commands().size(), 1u);
    EXPECT_EQ(server.commands()[0].second,
              (Command{"SET", key("x"), "7:" + std::to_string(issuedMs), "PX", "1000"}));
}

TEST_F(RedisStore, LifetimeRoundsUpToWholeMilliseconds) {
    using std::chrono::nanoseconds;
    // Any started millisecond counts in full: 999999 ns gives 1 and 1000001 ns gives 2, so a tiny
    // lifetime never becomes PX 0, which Redis refuses. A year is 31536000000 ms, more than 32
    // bits hold.
    const std::pair<nanoseconds, const char*> cases[] = {
        {nanoseconds(1), "1"},
        {nanoseconds(999999), "1"},
        {nanoseconds(1000000), "1"},
        {nanoseconds(1000001), "2"},
        {std::chrono::hours(24 * 365), "31536000000"},
    };
    for (const auto& [lifetime, px] : cases) {
        FakeRedis server;
        // The temporary store lives to the end of the whole expression, so it is still there while
        // await runs the call.
        EXPECT_FALSE(await(storeFor(server, lifetime)->Set("id", {7})));
        ASSERT_EQ(server.commands().size(), 1u);
        EXPECT_EQ(server.commands()[0].second[4], px) << lifetime.count();
    }
}

TEST_F(RedisStore, NonPositiveLifetimeIsRefused) {
    FakeRedis server;
    // The constructor itself throws, before any loop runs, so the server must not see a
    // connection.
    EXPECT_THROW(storeFor(server, 0ns), std::invalid_argument);
    EXPECT_THROW(storeFor(server, -1ns), std::invalid_argument);
    EXPECT_EQ(server.connections(), 0);
}

// What GET finds, written by this version, by an older one, or by someone else.
TEST_F(RedisStore, ValuesAndTheirAges) {
    const std::string issued = std::to_string(issuedMs);
    struct Case {
        std::string value;
        std::optional<captcha::Digits> digits;  // nothing: the value counts as absent
        std::chrono::nanoseconds age{0};
    };
    // Ages are measured at issuedMs + 2000. A stamp of issuedMs + 500 gives 1500 ms, one in the
    // future gives 0 and not a negative age, and stamp 0 gives the clock's full reading. A
    // malformed stamp makes the whole value absent, not merely its age unknown; the twenty-digit
    // one does not fit 64 bits.
    const Case cases[] = {
        {"123456:" + issued, captcha::Digits{1, 2, 3, 4, 5, 6}, 2s},
        {"123456", captcha::Digits{1, 2, 3, 4, 5, 6}, captcha::unknownAge},
        {"90:" + std::to_string(issuedMs + 500), captcha::Digits{9, 0}, 1500ms},
        // Issued after this clock's now (another host's clock runs ahead).
        {"90:" + std::to_string(issuedMs + 60000), captcha::Digits{9, 0}, 0s},
        {"90:0", captcha::Digits{9, 0}, std::chrono::milliseconds(issuedMs + 2000)},
        {"1x", std::nullopt},
        {"12:", std::nullopt},
        {"12:3x", std::nullopt},
        {"12:-5", std::nullopt},
        {"12:1:2", std::nullopt},
        {"12:99999999999999999999", std::nullopt},
    };
    now += 2s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Only GET is scripted, and the length is computed from the value so that the reply stays
        // valid RESP for every row.
        FakeRedis server([&c](const Command& cmd) {
            return cmd[0] == "GET"
                       ? "$" + std::to_string(c.value.size()) + "\r\n" + c.value + "\r\n"
                       : std::string();
        });
        auto entry = get(*storeFor(server), "id", false);
        EXPECT_EQ(digitsOf(entry), c.digits);
        // Both must be present: an entry that is wrongly there or missing has already failed the
        // check above, and must not be dereferenced here.
        if (entry && c.digits) {
            EXPECT_EQ(entry->age, c.age);
        }
    }
}

// Only an issue time after this clock's now is marked as ahead of it.
TEST_F(RedisStore, IssueTimeAheadOfThisClock) {
    const struct {
        int64_t issuedAt;  // milliseconds after `issuedMs`; now is 2 s after it
        // The limit itself is covered: 2000 equals the clock's now and is not ahead, 2001 is ahead
        // by one millisecond.
        bool ahead;
    } cases[] = {{0, false}, {2000, false}, {2001, true}, {3600000, true}};
    now += 2s;
    for (const auto& c : cases) {
        const std::string value = "42:" + std::to_string(issuedMs + c.issuedAt);
        SCOPED_TRACE(value);
        FakeRedis server([&value](const Command&) {
            return "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
        });
        auto entry = get(*storeFor(server), "id", false);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->issuedAhead, c.ahead);
    }
}

// Each failure is an error with this message; the password never shows.
TEST_F(RedisStore, FailuresAreErrorsNamingTheServer) {
    struct Case {
        const char* name;
        FakeRedis::Script script;
        std::string message;  // after "redis 127.0.0.1:<port>: "
    };
    // The store below has a password and a database, so AUTH, SELECT and GETDEL go out in turn and
    // each script spoils one of them. Failures of the first two name the step in the message;
    // those of GETDEL carry the reason alone.
    const Case cases[] = {
        {"error reply",
         [](const Command& c) {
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
        {"not RESP", [](const Command& c) { return c[0] == "GETDEL" ? "?what\r\n" : ""; },
         "protocol error: Protocol error, got \"?\" as reply type byte"},
        {"endless reply",
         [](const Command& c) {
             // Announces a million bytes but sends only 100000 and then nothing. The store must
             // give up at its own limit, as waiting for the announced length would end in a
             // timeout with another message.
             return c[0] == "GETDEL" ? "$1000000\r\n" + std::string(100000, '1') : "";
         },
         "reply longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRedis server(c.script);
        auto store = storeFor(server, 1s, "s3cret", 1);
        auto result = await(store->Get("id", true));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(),
                  "redis 127.0.0.1:" + std::to_string(server.port()) + ": " + c.message);
        // A fresh connection that fails is not tried again.
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(RedisStore, NothingListening) {
    int port;
    {
        // Lives just long enough to be given a port; once it is destroyed nothing listens there,
        // so connecting is refused at once.
        FakeRedis gone;
        port = gone.port();
    }
    auto store = storeAt(Url{.host = "127.0.0.1", .port = port, .password = "", .db = 0});
    base::Error err = await(store->Set("id", {1}));
    EXPECT_EQ(err.message(), "redis 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(RedisStore, SilentServerTimesOut) {
    // Without a password or database the first command is SET itself, so this is the time limit on
    // a command's answer. The test takes about a second.
    FakeRedis server([](const Command&) { return kSilent; });
    base::Error err = await(storeFor(server)->Set("id", {1}));
    EXPECT_EQ(err.message(),
              "redis 127.0.0.1:" + std::to_string(server.port()) + ": no answer within 1000 ms");
}

TEST_F(RedisStore, KeptConnectionClosedByTheServerIsReplacedOnce) {
    FakeRedis server;
    auto store = storeFor(server, 10s, "s3cret");
    EXPECT_FALSE(await(store->Set("a", {1})));
    server.DropConnections();
    // The kept connection is found closed; the command goes out again on a new one.
    EXPECT_EQ(digitsOf(get(*store, "a", true)), captcha::Digits{1});
    EXPECT_EQ(server.connections(), 2);
    auto commands = server.commands();
    ASSERT_GE(commands.size(), 3u);
    // Read from the end, so the check does not depend on what was recorded for the first
    // connection. The new connection has to authenticate again before the command is repeated.
    EXPECT_EQ(commands[commands.size() - 2], (std::pair<int, Command>{2, {"AUTH", "s3cret"}}));
    EXPECT_EQ(commands.back(), (std::pair<int, Command>{2, {"GETDEL", key("a")}}));
    // And the new connection is kept.
    EXPECT_FALSE(await(store->Set("b", {2})));
    EXPECT_EQ(server.connections(), 2);
}

// The server closes the connection at the first GETDEL (or every one)
// without answering: the command goes out once more on a new connection.
TEST_F(RedisStore, CommandCutOffByTheServerIsSentOnceMore) {
    for (bool everyTime : {false, true}) {
        SCOPED_TRACE(everyTime ? "every time" : "once");
        std::atomic<int> cut{0};
        FakeRedis server([&](const Command& c) {
            // A cut-off GETDEL never reaches the standard answer, so the value is still stored
            // when the command is repeated. In the "once" case the first GETDEL is closed on
            // connection 1 and the second returns 4, 2 on connection 2.
            if (c[0] == "GETDEL" && (everyTime || cut++ == 0)) return kClose;
            return std::string();
        });
        auto store = storeFor(server);
        EXPECT_FALSE(await(store->Set("a", {4, 2})));
        auto result = await(store->Get("a", true));
        // Two in both cases: the repeat happens once, and when that is cut off too the caller gets
        // the error and no third connection is made.
        EXPECT_EQ(server.connections(), 2);
        if (everyTime) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), "redis 127.0.0.1:" + std::to_string(server.port()) +
                                                    ": Server closed the connection");
        } else {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(digitsOf(*result), (captcha::Digits{4, 2}));
        }
    }
}

asio::awaitable<void> setThenAnswer(CaptchaStore* store, int i, std::atomic<int>* answered,
                                    std::atomic<int>* running, asio::io_context* io) {
    const std::string id = "id-" + std::to_string(i);
    // Parentheses give one digit with this value; braces would give two digits.
    const captcha::Digits digits(1, static_cast<uint8_t>(i % 10));
    if (!co_await store->Set(id, digits)) {
        auto entry = co_await store->Get(id, true);
        if (entry.ok() && *entry && (*entry)->digits == digits) ++*answered;
    }
    // The last call to finish stops the loop. The counters are atomic because four threads run
    // these coroutines.
    if (--*running == 0) io->stop();
}

TEST_F(RedisStore, ManyCallsAtOnceShareAFewConnections) {
    FakeRedis server;
    auto store = storeFor(server);
    // Each coroutine has one call in flight at a time, so this number has to stay within
    // maxPendingCalls; beyond it calls would be refused and answered would fall short.
    constexpr int calls = 1000;
    std::atomic<int> answered{0};
    std::atomic<int> running{calls};
    for (int i = 0; i < calls; ++i) {
        asio::co_spawn(io, setThenAnswer(store.get(), i, &answered, &running, &io), rethrow);
    }
    std::vector<std::thread> pool;
    // Four threads on one loop, so calls on the same store really overlap. Nothing spawned above
    // has started before this point.
    for (int t = 0; t < 4; ++t) pool.emplace_back([this] { io.run(); });
    for (auto& t : pool) t.join();
    EXPECT_EQ(answered.load(), calls);
    EXPECT_LE(server.connections(), static_cast<int>(maxConnections));
}

asio::awaitable<void> answerOnce(CaptchaStore* store, std::atomic<int>* ended,
                                 std::atomic<int>* running, asio::io_context* io) {
    auto entry = co_await store->Get("a", false);
    // A value, an absent entry and an error with a message all count as ended. Only a call that
    // never returns, or an error without text, leaves the count short.
    if (entry.ok() || !entry.error().message().empty()) ++*ended;
    if (--*running == 0) io->stop();
}

// Calls that reach a connection just as the server closes it are sent again
// or fail; none is ever dropped (a dropped call would leave its caller
// waiting for good).
TEST_F(RedisStore, CallsRacingAConnectionTheServerClosesEndEveryOne) {
    FakeRedis server;
    auto store = storeFor(server);
    constexpr int rounds = 40, calls = 8;
    // Whether a call meets the closing connection depends on timing, so the race is repeated. The
    // Set at the start of each round makes sure there is a working connection to drop.
    for (int round = 0; round < rounds; ++round) {
        ASSERT_FALSE(await(store->Set("a", {1})));
        server.DropConnections();
        std::atomic<int> ended{0}, running{calls};
        for (int i = 0; i < calls; ++i) {
            asio::co_spawn(io, answerOnce(store.get(), &ended, &running, &io), rethrow);
        }
        // If a call were lost, running would never reach 0 and the threads would run for good.
        // After ten seconds this stops them, and the count below then fails the test.
        asio::steady_timer guard(io, 10s);
        // A cancelled wait completes with an error code, possibly during a later round, and must
        // not stop the loop that is running then.
        guard.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) io.stop();
        });
        io.restart();
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; ++t) pool.emplace_back([this] { io.run(); });
        for (auto& t : pool) t.join();
        guard.cancel();
        ASSERT_EQ(ended.load(), calls) << "round " << round;
    }
}

asio::awaitable<void> recordSet(CaptchaStore* store, std::vector<std::string>* outcomes,
                                std::mutex* mu, size_t calls, asio::io_context* io) {
    const captcha::Digits digits(1, 1);
    base::Error err = co_await store->Set("id", digits);
    std::lock_guard lock(*mu);
    // Appended in the order the calls end, not the order they were started; the checks on
    // positions below rely on that.
    outcomes->push_back(err.message());
    if (outcomes->size() == calls) io->stop();
}

void markLoopFree(const std::vector<std::string>* outcomes, std::mutex* mu, size_t* doneBefore) {
    std::lock_guard lock(*mu);
    *doneBefore = outcomes->size();
}

// On a loop of one thread: while every call waits for a silent server, other
// work still runs, and calls past the bound on calls in flight fail at once.
TEST_F(RedisStore, SilentServerNeverHoldsUpTheLoopAndWaitingCallsAreBounded) {
    FakeRedis server([](const Command&) { return kSilent; });
    auto store = storeFor(server);
    constexpr size_t extra = 10;
    // Exactly maxPendingCalls calls may wait for the server, which leaves 10 to be refused.
    constexpr size_t calls = maxPendingCalls + extra;
    std::vector<std::string> outcomes;
    std::mutex mu;
    for (size_t i = 0; i < calls; ++i) {
        asio::co_spawn(io, recordSet(store.get(), &outcomes, &mu, calls, &io), rethrow);
    }
    // Well before any call can time out; a loop held by a call would run it
    // only after that call ended.
    size_t doneBefore = calls;
    // 200 ms is long enough for the refusals and far short of the 1000 ms limit. doneBefore starts
    // at the number of all calls, so a timer that ran too late, or not at all, fails the check.
    asio::steady_timer soon(io, 200ms);
    soon.async_wait(
        [&](const boost::system::error_code&) { markLoopFree(&outcomes, &mu, &doneBefore); });
    io.run();

    ASSERT_EQ(outcomes.size(), calls);
    // Only the calls refused at once had ended when the loop ran other work.
    EXPECT_EQ(doneBefore, extra);
    const std::string name = "redis 127.0.0.1:" + std::to_string(server.port()) + ": ";
    for (size_t i = 0; i < calls; ++i) {
        // Refused calls end first and so fill positions 0 to 9; those that waited out the limit
        // follow.
        if (i < extra) {
            EXPECT_EQ(outcomes[i], name + "too many calls in flight");
        } else {
            EXPECT_EQ(outcomes[i], name + "no answer within 1000 ms");
        }
    }
}

TEST_F(RedisStore, AclUserAuthenticatesWithItsName) {
    FakeRedis server;
    Url url = urlOf(server, "s3cret");
    url.username = "app";
    EXPECT_FALSE(await(storeAt(std::move(url))->Set("x", {7})));
    ASSERT_FALSE(server.commands().empty());
    EXPECT_EQ(server.commands()[0].second, (Command{"AUTH", "app", "s3cret"}));
}

TEST_F(RedisStore, CredentialsAServerQuotesAreNeverShown) {
    FakeRedis server([](const Command& c) -> std::string {
        // Repeats both the name and the password in its refusal. The store must blank each of them
        // but keep the rest of the server's text.
        if (c[0] == "AUTH") return "-ERR no user '" + c[1] + "' with password '" + c[2] + "'\r\n";
        return "";
    });
    Url url = urlOf(server, "s3cret");
    url.username = "app";
    base::Error err = await(storeAt(std::move(url))->Set("x", {7}));
    EXPECT_EQ(err.message(), "redis 127.0.0.1:" + std::to_string(server.port()) +
                                 ": AUTH refused: ERR no user '[redacted]' with password "
                                 "'[redacted]'");
}

// The sentinel form: sentinels that name a master, and masters that say what they are.
std::string endpointReply(int port) {
    // The port is a bulk string, so its length has to match its digits: 6379 is sent with "$4",
    // 40123 with "$5".
    const std::string p = std::to_string(port);
    return "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(p.size()) + "\r\n" + p + "\r\n";
}
const std::string kMasterRole = "*3\r\n$6\r\nmaster\r\n:0\r\n*0\r\n";
const std::string kReplicaRole =
    "*5\r\n$5\r\nslave\r\n$9\r\n127.0.0.1\r\n:1\r\n$9\r\nconnected\r\n:0\r\n";

// What a sentinel answers: the master's address from `master`, nothing on subscriptions.
FakeRedis::Script sentinelScript(std::function<std::string()> master) {
    // master is called for each lookup, on a server thread, so a test can name another address the
    // second time. As subscriptions stay silent, no change of master is ever announced and the
    // store has to find it by asking again.
    return [master = std::move(master)](const Command& c) -> std::string {
        if (c[0] == "SENTINEL") return master();
        if (c[0] == "SUBSCRIBE") return kSilent;
        return "";
    };
}

// Drops the connection numbers, for tests where only the commands and their order matter.
std::vector<Command> commandsOf(FakeRedis& server) {
    std::vector<Command> out;
    for (auto& [n, c] : server.commands()) out.push_back(c);
    return out;
}

class SentinelStore : public RedisStore {
  protected:
    std::unique_ptr<CaptchaStore> followingStore(std::vector<int> sentinelPorts,
                                                 std::string sentinelPassword = "") {
        // Host and port stay empty because the address comes from the sentinels. The master's own
        // password is empty too, so an AUTH can come only from sentinelPassword and is expected at
        // the sentinel alone.
        Url url{.host = "", .port = 0, .password = "", .db = 0};
        for (int port : sentinelPorts) url.sentinels.push_back({"127.0.0.1", port});
        url.master = "m";
        return std::make_unique<CaptchaStore>(
            std::move(url), 10min, io.get_executor(), [this] { return now; },
            store::RedisOptions{.tls = nullptr, .sentinelPassword = std::move(sentinelPassword)});
    }
};

TEST_F(SentinelStore, AMasterThatTurnsReplicaIsLeftForTheNextOneNamed) {
    std::atomic<int> setsOnB{0};
    FakeRedis c([](const Command& cmd) { return cmd[0] == "ROLE" ? kMasterRole : ""; });
    FakeRedis b([&](const Command& cmd) -> std::string {
        if (cmd[0] == "ROLE") return kMasterRole;
        // Accepts the first SET and refuses later ones, as a master does once it has been turned
        // into a replica.
        if (cmd[0] == "SET" && ++setsOnB > 1) {
            return "-READONLY You can't write against a read only replica.\r\n";
        }
        return "";
    });
    std::atomic<int> asked{0};
    FakeRedis sentinel(
        sentinelScript([&] { return endpointReply(++asked == 1 ? b.port() : c.port()); }));
    auto store = followingStore({sentinel.port()}, "sentinel-pw");

    EXPECT_FALSE(await(store->Set("one", {1})));
    // The refusal goes to the caller and "two" is not repeated elsewhere. It does make the store
    // leave b, so the next call looks the master up again and reaches c.
    base::Error refused = await(store->Set("two", {2}));
    EXPECT_EQ(refused.message(), "redis master m: 127.0.0.1:" + std::to_string(b.port()) +
                                     ": READONLY You can't write against a read only replica.");
    EXPECT_FALSE(await(store->Set("three", {3})));

    const std::string stamp = ":" + std::to_string(issuedMs);
    EXPECT_EQ(commandsOf(b),
              (std::vector<Command>{{"ROLE"},
                                    {"SET", key("one"), "1" + stamp, "PX", "600000"},
                                    {"SET", key("two"), "2" + stamp, "PX", "600000"}}));
    EXPECT_EQ(commandsOf(c),
              (std::vector<Command>{{"ROLE"}, {"SET", key("three"), "3" + stamp, "PX", "600000"}}));
    // Asked once per master, each time with the sentinels' own password.
    int lookups = 0;
    for (const Command& cmd : commandsOf(sentinel)) {
        // The sentinel also receives AUTH, and may receive SUBSCRIBE; only lookups are counted,
        // one that led to b and one that led to c.
        if (cmd[0] != "SENTINEL") continue;
        ++lookups;
        EXPECT_EQ(cmd, (Command{"SENTINEL", "get-master-addr-by-name", "m"}));
    }
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(commandsOf(sentinel)[0], (Command{"AUTH", "sentinel-pw"}));
}

TEST_F(SentinelStore, AReplicaNamedAsMasterIsNeverWritten) {
    FakeRedis replica([](const Command& cmd) { return cmd[0] == "ROLE" ? kReplicaRole : ""; });
    FakeRedis sentinel(sentinelScript([&] { return endpointReply(replica.port()); }));
    auto store = followingStore({sentinel.port()});
    base::Error err = await(store->Set("x", {1}));
    EXPECT_EQ(err.message(), "redis master m: 127.0.0.1:" + std::to_string(replica.port()) +
                                 ": not a master (role slave)");
    // However often the replica was tried, ROLE must be all it ever received; a single SET would
    // fail here.
    for (const Command& cmd : commandsOf(replica)) EXPECT_EQ(cmd, Command{"ROLE"});
}

TEST_F(SentinelStore, SentinelsAreAskedInTurn) {
    int gone;
    {
        FakeRedis down;
        gone = down.port();
    }
    FakeRedis master([](const Command& cmd) { return cmd[0] == "ROLE" ? kMasterRole : ""; });
    // A null array is a sentinel's answer for a master name it does not know.
    FakeRedis unaware(sentinelScript([] { return std::string("*-1\r\n"); }));
    FakeRedis knowing(sentinelScript([&] { return endpointReply(master.port()); }));

    // Neither sentinel can help, so the error lists both reasons in the order they were asked.
    auto none = followingStore({gone, unaware.port()});
    EXPECT_EQ(
        await(none->Set("x", {1})).message(),
        "redis master m: no sentinel named the master (sentinel 127.0.0.1:" + std::to_string(gone) +
            ": Connection refused; sentinel 127.0.0.1:" + std::to_string(unaware.port()) +
            ": knows no master \"m\")");

    // The same two failures come first, but the third sentinel names the master, so the call
    // succeeds and the earlier failures are not reported.
    auto store = followingStore({gone, unaware.port(), knowing.port()});
    EXPECT_FALSE(await(store->Set("x", {1})));
    EXPECT_EQ(commandsOf(master).back()[0], "SET");
}

}  // namespace
}  // namespace redis_test
