// The hiredis connection pool behind the Redis captcha store.
#include "redis/client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace redis {

namespace {

timeval toTimeval(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    // The remainder becomes microseconds, which must stay below one million: 1500 ms gives 1 s and
    // 500000 us.
    tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000);
    return tv;
}

// Copies what is needed out of the hiredis reply, so the result stays valid after that reply is
// freed.
Reply convert(const redisReply& r) {
    Reply out;
    switch (r.type) {
        case REDIS_REPLY_STRING:
            out.kind = Reply::Kind::string;
            break;
        case REDIS_REPLY_STATUS:
            out.kind = Reply::Kind::status;
            break;
        case REDIS_REPLY_ERROR:
            out.kind = Reply::Kind::error;
            break;
        case REDIS_REPLY_INTEGER:
            out.kind = Reply::Kind::integer;
            out.integer = r.integer;
            return out;
        case REDIS_REPLY_ARRAY:
            out.kind = Reply::Kind::array;
            return out;
        default:
            // Nil and every type not listed above keep the default Kind::nil.
            return out;
    }
    // Copies by length, so a zero byte inside the value does not cut it short.
    if (r.str != nullptr) out.text.assign(r.str, r.len);
    return out;
}

// The text of a failed call on `c`; `err` is errno right after it.
std::string describe(const redisContext& c, int err) {
    // A socket timeout shows up as an I/O error with EAGAIN, whose system text would not tell the
    // reader that time ran out.
    if (c.err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK)) {
        return "no answer within " + std::to_string(commandTimeout.count()) + " ms";
    }
    return c.errstr[0] != '\0' ? std::string(c.errstr) : std::string("connection failed");
}

// The server closed the connection (it restarted, or dropped an idle client):
// a new connection may well work.
bool closedByServer(const redisContext& c, int err) {
    // A timeout is deliberately not counted here: the server may still be running the command.
    return c.err == REDIS_ERR_EOF ||
           (c.err == REDIS_ERR_IO && (err == ECONNRESET || err == EPIPE || err == ENOTCONN));
}

// Passes explicit lengths, since a string_view need not end in a zero byte. The caller owns the
// reply; null means the connection failed and c holds the error.
redisReply* command(redisContext* c, std::span<const std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (std::string_view a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
}

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

}  // namespace

void Client::ContextFree::operator()(redisContext* c) const { redisFree(c); }

Client::Client(Url url) : url_(std::move(url)) {}

Client::~Client() = default;

std::string Client::Name() const { return "redis " + Address(url_); }

base::Error Client::failure(std::string_view what) const {
    return base::Error::Of(Name() + ": " + std::string(what));
}

base::Error Client::connect(Context& out) {
    // hiredis reports failure in two ways, a null context or one with err set, so both are checked
    // before use.
    Context c(redisConnectWithTimeout(url_.host.c_str(), static_cast<int>(url_.port),
                                      toTimeval(connectTimeout)));
    if (!c) return failure("cannot allocate a connection");
    if (c->err != 0) return failure(c->errstr);
    if (redisSetTimeout(c.get(), toTimeval(commandTimeout)) != REDIS_OK) {
        return failure(c->errstr);
    }
    // AUTH and SELECT go out together; their answers are read in order.
    std::vector<std::string_view> steps;
    const std::string db = std::to_string(url_.db);
    if (!url_.password.empty()) {
        const char* argv[] = {"AUTH", url_.password.data()};
        const size_t lens[] = {4, url_.password.size()};
        // Only appends to the output buffer; the first redisGetReply below sends it. AUTH comes
        // before SELECT because a server that wants a password refuses other commands until then.
        redisAppendCommandArgv(c.get(), 2, argv, lens);
        steps.push_back("AUTH");
    }
    if (url_.db != 0) {
        const char* argv[] = {"SELECT", db.data()};
        const size_t lens[] = {6, db.size()};
        redisAppendCommandArgv(c.get(), 2, argv, lens);
        steps.push_back("SELECT");
    }
    // Reads exactly one reply per queued command. One left unread would be taken as the answer to
    // the caller's first command.
    for (std::string_view step : steps) {
        void* raw = nullptr;
        if (redisGetReply(c.get(), &raw) != REDIS_OK) {
            return failure(describe(*c, errno));
        }
        ReplyPtr r(static_cast<redisReply*>(raw));
        if (r->type == REDIS_REPLY_ERROR) {
            return failure(std::string(step) + " refused: " + std::string(r->str, r->len));
        }
    }
    // Handed over only after every step succeeded; on an earlier return c closes the connection
    // and out stays untouched.
    out = std::move(c);
    return {};
}

// Takes a connection out of the pool, or makes one, and uses it without holding the lock, so calls
// on different threads do not wait for each other's network time. The connection goes back only
// after a complete reply.
base::Error Client::Run(std::span<const std::string_view> args, Reply& reply) {
    for (int attempt = 0;; ++attempt) {
        Context c;
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                c = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        const bool reused = c != nullptr;
        if (!reused) {
            if (base::Error err = connect(c)) return err;
        }
        ReplyPtr r(command(c.get(), args));
        if (r) {
            reply = convert(*r);
            std::lock_guard lock(mu_);
            // An error reply also leaves the connection usable. When 16 are already idle, c keeps
            // this one and closes it on return, after the lock is released.
            if (idle_.size() < maxIdleConnections) idle_.push_back(std::move(c));
            return {};
        }
        // Saved at once, because building the message could change errno.
        const int err = errno;
        std::string what = describe(*c, err);
        // Limits the loop to two attempts. The second may again get a kept connection, if another
        // thread returned one meanwhile, but its failure is final.
        if (reused && attempt == 0 && closedByServer(*c, err)) {
            // The kept connections are as old as this one: drop them all.
            std::vector<Context> stale;
            {
                std::lock_guard lock(mu_);
                // Swapped out under the lock but closed after it is released, so other threads do
                // not wait while sockets close.
                stale.swap(idle_);
            }
            continue;
        }
        // The failed connection is closed here, not pooled: after a timeout, its late reply would
        // be read as the answer to the next command.
        return failure(what);
    }
}

}  // namespace redis
