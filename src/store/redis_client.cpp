// The pipelined connections behind the Redis captcha store: Asio sockets and
// timers, each connection on a strand of its own, commands formatted and
// replies parsed by hiredis.
#include "store/redis_client.h"

#include <hiredis/hiredis.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <new>

namespace store {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

struct ReaderFree {
    void operator()(redisReader* r) const { redisReaderFree(r); }
};
struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

RedisValue convert(const redisReply& r) {
    RedisValue out;
    switch (r.type) {
        case REDIS_REPLY_STRING:
            out.kind = RedisValue::Kind::string;
            break;
        case REDIS_REPLY_STATUS:
            out.kind = RedisValue::Kind::status;
            break;
        case REDIS_REPLY_ERROR:
            out.kind = RedisValue::Kind::error;
            break;
        case REDIS_REPLY_INTEGER:
            out.kind = RedisValue::Kind::integer;
            out.integer = r.integer;
            return out;
        case REDIS_REPLY_ARRAY:
            out.kind = RedisValue::Kind::array;
            return out;
        default:
            return out;
    }
    if (r.str != nullptr) out.text.assign(r.str, r.len);
    return out;
}

// The command in RESP, as it goes on the wire.
std::string format(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const std::string& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    char* raw = nullptr;
    int len = redisFormatCommandArgv(&raw, static_cast<int>(args.size()), argv.data(), lens.data());
    if (len < 0) throw std::bad_alloc();
    std::string wire(raw, static_cast<size_t>(len));
    redisFreeCommand(raw);
    return wire;
}

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// The server went away: a new connection may well work (it restarted, or
// dropped an idle client).
bool closedByServer(const error_code& ec) {
    namespace error = asio::error;
    return ec == error::eof || ec == error::connection_reset || ec == error::broken_pipe ||
           ec == error::not_connected;
}

std::string ioText(const error_code& ec) {
    return ec == asio::error::eof ? std::string("Server closed the connection") : ec.message();
}

// Names resolve on Asio's resolver thread; a timer abandons a slow answer. The
// timer's handler holds only a weak reference, so it may outlive this frame.
asio::awaitable<base::Result<std::vector<tcp::endpoint>>> endpointsOf(RedisUrl url,
                                                                      Clock::time_point deadline) {
    const auto port = static_cast<uint16_t>(url.port);
    error_code ec;
    asio::ip::address address = asio::ip::make_address(url.host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const error_code& e) {
        if (e) return;
        if (auto live = weak.lock()) live->cancel();
    });
    auto [resolveError, results] = co_await resolver->async_resolve(
        url.host, std::to_string(port), tcp::resolver::numeric_service,
        asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (resolveError == asio::error::operation_aborted) {
        co_return base::Error::Of("cannot resolve " + url.host + " within " +
                                  millis(redisConnectTimeout));
    }
    if (resolveError) co_return base::Error::Of(resolveError.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace

struct RedisCall {
    std::string wire;
    Clock::time_point deadline;
    bool resent = false;
    asio::any_completion_handler<void(base::Result<RedisValue>)> handler;
    asio::any_io_executor home;  // where the caller resumes
};

// One connection. Calls are written in batches as they come and answered in
// the order written; one timer watches the oldest unanswered call. Everything
// of a link runs on its strand but `load` and `closed`, which the client reads
// to choose a link; pending operations hold the link alive.
struct RedisLink : std::enable_shared_from_this<RedisLink> {
    RedisLink(RedisClient* owner, const asio::any_io_executor& executor)
        : client(owner),
          strand(asio::make_strand(executor)),
          socket(strand),
          timer(strand),
          watchdog(strand),
          reader(redisReaderCreate()) {
        if (!reader) throw std::bad_alloc();
    }

    void Start() { asio::co_spawn(strand, setUp(shared_from_this()), asio::detached); }

    // On the strand. Calls that arrive while the strand is busy go out
    // together: the write runs after them.
    void Enqueue(RedisCall call) {
        if (closed) return bounce(std::move(call));
        queued.push_back(std::move(call));
        if (!ready || flushPending) return;
        flushPending = true;
        asio::defer(strand, [self = shared_from_this()] {
            self->flushPending = false;
            self->write();
        });
    }

    // The client is going away: nothing completes through it any more.
    void Detach() {
        client = nullptr;
        close();
    }

    static asio::awaitable<void> setUp(std::shared_ptr<RedisLink> self) {
        base::Error err = co_await self->connect();
        if (self->client == nullptr) co_return;
        self->watchdog.cancel();
        if (err) {
            self->fail(err.message(), false);
            co_return;
        }
        // Writes never wait: what the socket does not take goes out asynchronously.
        error_code ignored;
        self->socket.non_blocking(true, ignored);
        self->ready = true;
        asio::co_spawn(self->strand, readLoop(self), asio::detached);
        self->write();
    }

    // Resolution, TCP, AUTH and SELECT; the failure's reason.
    asio::awaitable<base::Error> connect() {
        const auto deadline = Clock::now() + redisConnectTimeout;
        watch(deadline);
        const std::string late = "no connection within " + millis(redisConnectTimeout);
        auto endpoints = co_await endpointsOf(client->url_, deadline);
        if (!endpoints.ok()) co_return endpoints.error();
        if (setUpTimedOut) co_return base::Error::Of(late);
        auto [ec, endpoint] =
            co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
        if (setUpTimedOut) co_return base::Error::Of(late);
        if (ec) co_return base::Error::Of(ec.message());

        // AUTH and SELECT go out together; their answers are read in order.
        const RedisUrl& url = client->url_;
        std::string wire;
        std::vector<std::string_view> steps;
        if (!url.password.empty()) {
            wire += format({"AUTH", url.password});
            steps.push_back("AUTH");
        }
        if (url.db != 0) {
            wire += format({"SELECT", std::to_string(url.db)});
            steps.push_back("SELECT");
        }
        if (steps.empty()) co_return base::Error();
        watch(Clock::now() + redisCommandTimeout);
        auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(wire),
                                                          asio::as_tuple(asio::use_awaitable));
        if (writeError) {
            co_return base::Error::Of(setUpTimedOut ? timeoutText() : ioText(writeError));
        }
        std::array<char, 512> chunk;
        for (std::string_view step : steps) {
            ReplyPtr reply;
            for (;;) {
                void* raw = nullptr;
                if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
                    co_return base::Error::Of(std::string("protocol error: ") + reader->errstr);
                }
                if (raw != nullptr) {
                    reply.reset(static_cast<redisReply*>(raw));
                    break;
                }
                auto [readError, got] = co_await socket.async_read_some(
                    asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                if (readError) {
                    co_return base::Error::Of(setUpTimedOut ? timeoutText() : ioText(readError));
                }
                feed(chunk.data(), got);
            }
            if (reply->type == REDIS_REPLY_ERROR) {
                co_return base::Error::Of(std::string(step) +
                                          " refused: " + std::string(reply->str, reply->len));
            }
        }
        co_return base::Error();
    }

    // Closes the socket at `at` while the connection is being set up.
    void watch(Clock::time_point at) {
        watchdog.expires_at(at);
        watchdog.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->ready) return;
            self->setUpTimedOut = true;
            self->close();
        });
    }

    // Writes what is queued as one batch: directly while the socket takes it
    // (a reply to a small command is rarely held up by a full buffer), else
    // asynchronously, with later calls queued behind.
    void write() {
        if (writing || queued.empty() || closed) return;
        outbox.clear();
        for (RedisCall& c : queued) {
            outbox += c.wire;
            armFor(c.deadline);
            sent.push_back(std::move(c));
        }
        queued.clear();
        error_code ec;
        size_t n = socket.write_some(asio::buffer(outbox), ec);
        if (ec == asio::error::would_block) {
            ec = {};
            n = 0;
        }
        if (ec) return fail(ioText(ec), closedByServer(ec));
        if (n == outbox.size()) return;
        writing = true;
        asio::async_write(socket, asio::buffer(outbox.data() + n, outbox.size() - n),
                          [self = shared_from_this()](const error_code& e, size_t) {
                              self->writing = false;
                              if (self->client == nullptr || self->closed) return;
                              if (e) return self->fail(ioText(e), closedByServer(e));
                              self->write();
                          });
    }

    // Waits until the socket is readable, then reads what is there: a read
    // tried before the replies arrive would only fail.
    static asio::awaitable<void> readLoop(std::shared_ptr<RedisLink> self) {
        std::array<char, 16384> chunk;
        for (;;) {
            auto [waitError] = co_await self->socket.async_wait(
                tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (self->client == nullptr || self->closed) co_return;
            error_code ec = waitError;
            size_t n = ec ? 0 : self->socket.read_some(asio::buffer(chunk), ec);
            if (ec == asio::error::would_block) continue;
            if (ec) co_return self->fail(ioText(ec), closedByServer(ec));
            self->feed(chunk.data(), n);
            if (!self->takeReplies()) co_return;
        }
    }

    void feed(const char* data, size_t n) {
        if (redisReaderFeed(reader.get(), data, n) != REDIS_OK) throw std::bad_alloc();
        pending += n;
    }

    // Hands every whole reply to its call; false when the link failed.
    bool takeReplies() {
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
                fail(std::string("protocol error: ") + reader->errstr, false);
                return false;
            }
            if (raw == nullptr) break;
            ReplyPtr reply(static_cast<redisReply*>(raw));
            if (sent.empty()) {
                fail("reply to no command", false);
                return false;
            }
            RedisCall call = std::move(sent.front());
            sent.pop_front();
            pending = 0;
            --load;
            client->complete(call, convert(*reply));
        }
        if (pending > redisMaxReplyBytes) {
            fail("reply longer than " + std::to_string(redisMaxReplyBytes) + " bytes", false);
            return false;
        }
        return true;
    }

    // Deadlines grow in the order calls are written, so the timer is moved
    // only to fire earlier; firing early, it is set again for the oldest call.
    void armFor(Clock::time_point at) {
        if (timerArmed && timerAt <= at) return;
        timerArmed = true;
        timerAt = at;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            self->timerArmed = false;
            if (self->client == nullptr || self->closed || self->sent.empty()) return;
            const auto oldest = self->sent.front().deadline;
            if (oldest > Clock::now()) return self->armFor(oldest);
            self->fail(timeoutText(), false);
        });
    }

    static std::string timeoutText() { return "no answer within " + millis(redisCommandTimeout); }

    void close() {
        closed = true;
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
        watchdog.cancel();
    }

    // Ends the link and every call on it. Calls cut off by the server
    // closing the connection are sent once more on a new one.
    void fail(const std::string& what, bool resendable) {
        auto keep = shared_from_this();  // the client lets go of it here
        close();
        failure = what;
        resendFailed = resendable && ready;
        client->forget(this);
        std::deque<RedisCall> calls = std::move(sent);
        for (RedisCall& c : queued) calls.push_back(std::move(c));
        queued.clear();
        for (RedisCall& c : calls) bounce(std::move(c));
    }

    // A call the link cannot carry: sent once more elsewhere when the server
    // closed the connection, else failed as the link did.
    void bounce(RedisCall call) {
        --load;
        if (client == nullptr) return;  // the client is gone; so is its caller
        if (resendFailed && !call.resent) {
            call.resent = true;
            client->resend(std::move(call));
        } else {
            client->complete(call, client->failure(failure));
        }
    }

    RedisClient* client;  // nullptr once the client is gone
    asio::strand<asio::any_io_executor> strand;
    tcp::socket socket;
    asio::steady_timer timer;     // the oldest unanswered call's deadline
    asio::steady_timer watchdog;  // the deadline of setting the connection up
    std::unique_ptr<redisReader, ReaderFree> reader;
    std::atomic<size_t> load{0};      // calls given to the link and not yet completed
    std::atomic<bool> closed{false};  // no more calls: the client makes a new link
    // Why it closed, and whether its calls may go out once more; a call on
    // its way to the link when it closed is treated alike.
    std::string failure = "connection closed";
    bool resendFailed = true;
    bool ready = false;  // set up: calls are written as they come
    bool setUpTimedOut = false;
    bool writing = false;
    bool flushPending = false;
    bool timerArmed = false;
    Clock::time_point timerAt{};
    std::deque<RedisCall> queued;  // not yet written
    std::deque<RedisCall> sent;    // written; answered in this order
    std::string outbox;            // the batch being written
    size_t pending = 0;            // bytes fed since the last whole reply
};

RedisClient::RedisClient(RedisUrl url, asio::any_io_executor executor)
    : url_(std::move(url)), executor_(std::move(executor)) {}

RedisClient::~RedisClient() {
    // Nothing here fails but for the system's own failures (a mutex that
    // cannot lock); the links then stay attached and end with the process.
    try {
        std::lock_guard lock(mu_);
        for (auto& link : links_) {
            if (link) link->Detach();
        }
    } catch (...) {
    }
}

std::string RedisClient::Name() const { return "redis " + EndpointText(url_); }

base::Error RedisClient::failure(std::string_view what) const {
    return base::Error::Of(Name() + ": " + std::string(what));
}

asio::awaitable<base::Result<RedisValue>> RedisClient::Run(std::vector<std::string> args) {
    // Makes the call of one command; the handler is the caller's.
    auto submit = [this](auto handler, std::string wire) {
        asio::any_io_executor home = asio::get_associated_executor(handler);
        accept(RedisCall{.wire = std::move(wire),
                         .deadline = Clock::now() + redisCommandTimeout,
                         .resent = false,
                         .handler = std::move(handler),
                         .home = std::move(home)});
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(base::Result<RedisValue>)>(
        submit, asio::use_awaitable, format(args));
}

void RedisClient::accept(RedisCall call) {
    if (inFlight_.fetch_add(1) >= redisMaxPendingCalls) {
        complete(call, failure("too many calls in flight"));
        return;
    }
    resend(std::move(call));
}

void RedisClient::resend(RedisCall call) {
    if (call.resent) call.deadline = Clock::now() + redisCommandTimeout;
    std::shared_ptr<RedisLink> link = pick();
    // At once when the link's strand is free, which saves waking another thread.
    asio::dispatch(link->strand,
                   [link, c = std::move(call)]() mutable { link->Enqueue(std::move(c)); });
}

std::shared_ptr<RedisLink> RedisClient::pick() {
    std::lock_guard lock(mu_);
    // The least busy connection; a new one only while every one is busy.
    std::shared_ptr<RedisLink>* best = nullptr;
    std::shared_ptr<RedisLink>* free = nullptr;
    for (auto& link : links_) {
        if (!link || link->closed) {
            if (free == nullptr) free = &link;
        } else if (best == nullptr || link->load < (*best)->load) {
            best = &link;
        }
    }
    if (best == nullptr || ((*best)->load > 0 && free != nullptr)) {
        *free = std::make_shared<RedisLink>(this, executor_);
        (*free)->Start();
        best = free;
    }
    ++(*best)->load;
    return *best;
}

void RedisClient::complete(RedisCall& call, base::Result<RedisValue> result) {
    --inFlight_;
    // Never run inside the link's strand: the caller resumes on its own
    // executor, as a continuation of this thread's work, without waking another.
    asio::defer(call.home, [handler = std::move(call.handler), r = std::move(result)]() mutable {
        std::move(handler)(std::move(r));
    });
}

void RedisClient::forget(const RedisLink* link) {
    std::lock_guard lock(mu_);
    for (auto& l : links_) {
        if (l.get() == link) l.reset();
    }
}

}  // namespace store
