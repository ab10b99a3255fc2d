// The pipelined connections behind the Redis captcha store: Asio sockets,
// TLS streams and timers, each connection on a strand of its own, commands
// formatted and replies parsed by hiredis; and the sentinels, asked for the
// master and listened to for its moves.
#include "store/redis_client.h"

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <new>

#include "base/ip.h"
#include "base/quote.h"
#include "base/tls_name_check.h"

namespace store {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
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
            for (size_t i = 0; i < r.elements; ++i) {
                if (r.element[i] != nullptr) out.elements.push_back(convert(*r.element[i]));
            }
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
asio::awaitable<base::Result<std::vector<tcp::endpoint>>> endpointsOf(RedisEndpoint url,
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

std::string noAnswerText() { return "no answer within " + millis(redisCommandTimeout); }

// One connection's transport: TCP, and TLS over it for rediss. Its watchdog
// closes it when setting up or an exchange takes too long. Used on one strand.
struct Wire : std::enable_shared_from_this<Wire> {
    explicit Wire(const asio::any_io_executor& executor)
        : socket(executor), watchdog(executor), reader(redisReaderCreate()) {
        if (!reader) throw std::bad_alloc();
    }

    tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

    // Closes the connection at `at`, unless Unwatch comes first.
    void Watch(Clock::time_point at) {
        guarded = true;
        watchdog.expires_at(at);
        watchdog.async_wait([weak = weak_from_this()](const error_code& ec) {
            std::shared_ptr<Wire> self = weak.lock();
            if (ec || !self || !self->guarded) return;
            self->timedOut = true;
            self->Close();
        });
    }
    void Unwatch() {
        guarded = false;
        watchdog.cancel();
    }

    void Close() {
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
        watchdog.cancel();
    }

    asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer buffer) {
        if (tls)
            co_return co_await tls->async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        co_return co_await socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<error_code> WriteAll(std::string data) {
        if (tls) {
            auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(data),
                                                      asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    void Feed(const char* data, size_t n) {
        if (redisReaderFeed(reader.get(), data, n) != REDIS_OK) throw std::bad_alloc();
    }

    tcp::socket socket;  // moved into `tls` by the handshake
    std::optional<ssl::stream<tcp::socket>> tls;
    asio::steady_timer watchdog;
    std::unique_ptr<redisReader, ReaderFree> reader;
    bool guarded = false;
    bool timedOut = false;
    bool nameMismatch = false;
};

// The TLS handshake on a connected wire: SNI for a host name, the chain and
// the name checked.
asio::awaitable<base::Error> handshake(std::shared_ptr<Wire> wire, std::string host,
                                       ssl::context* context) {
    wire->tls.emplace(std::move(wire->socket), *context);
    SSL* handle = wire->tls->native_handle();
    // What the SSL_set_tlsext_host_name macro expands to, without its C cast.
    if (!base::IsIpAddress(host) &&
        SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str())) != 1) {
        co_return base::Error::Of("cannot use " + base::Quote(host) + " as the TLS server name");
    }
    wire->tls->set_verify_mode(ssl::verify_peer);
    wire->tls->set_verify_callback(
        base::TlsNameCheck{ssl::host_name_verification(host), &wire->nameMismatch});
    auto [ec] = co_await wire->tls->async_handshake(ssl::stream_base::client,
                                                    asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return base::Error();
    if (wire->timedOut)
        co_return base::Error::Of("no TLS handshake within " + millis(redisCommandTimeout));
    if (wire->nameMismatch) {
        co_return base::Error::Of("certificate verify failed: certificate is not valid for " +
                                  host);
    }
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
        co_return base::Error::Of(std::string("certificate verify failed: ") +
                                  X509_verify_cert_error_string(verify));
    }
    co_return base::Error::Of("TLS handshake failed: " + ec.message());
}

// TCP to `at`, and TLS over it when `context` is given; the failure's reason.
asio::awaitable<base::Error> openWire(std::shared_ptr<Wire> wire, RedisEndpoint at,
                                      ssl::context* context) {
    const auto deadline = Clock::now() + redisConnectTimeout;
    wire->Watch(deadline);
    const std::string late = "no connection within " + millis(redisConnectTimeout);
    auto endpoints = co_await endpointsOf(at, deadline);
    if (!endpoints.ok()) co_return endpoints.error();
    if (wire->timedOut) co_return base::Error::Of(late);
    auto [ec, endpoint] =
        co_await asio::async_connect(wire->socket, *endpoints, asio::as_tuple(asio::use_awaitable));
    if (wire->timedOut) co_return base::Error::Of(late);
    if (ec) co_return base::Error::Of(ec.message());
    if (context == nullptr) co_return base::Error();
    wire->Watch(Clock::now() + redisCommandTimeout);
    co_return co_await handshake(wire, at.host, context);
}

// The next whole reply on `wire`, read as it comes.
asio::awaitable<base::Result<RedisValue>> readReply(std::shared_ptr<Wire> wire) {
    std::array<char, 4096> chunk;
    size_t fed = 0;
    for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(wire->reader.get(), &raw) != REDIS_OK) {
            co_return base::Error::Of(std::string("protocol error: ") + wire->reader->errstr);
        }
        if (raw != nullptr) {
            ReplyPtr reply(static_cast<redisReply*>(raw));
            co_return convert(*reply);
        }
        if (fed > redisMaxReplyBytes) {
            co_return base::Error::Of("reply longer than " + std::to_string(redisMaxReplyBytes) +
                                      " bytes");
        }
        auto [ec, got] = co_await wire->ReadSome(asio::buffer(chunk));
        if (ec) co_return base::Error::Of(wire->timedOut ? noAnswerText() : ioText(ec));
        wire->Feed(chunk.data(), got);
        fed += got;
    }
}

using Command = std::vector<std::string>;

// Sends `commands` together and reads their replies in order, within
// redisCommandTimeout; error replies are replies too.
asio::awaitable<base::Result<std::vector<RedisValue>>> exchange(std::shared_ptr<Wire> wire,
                                                                std::vector<Command> commands) {
    wire->Watch(Clock::now() + redisCommandTimeout);
    std::string out;
    for (const Command& c : commands) out += format(c);
    if (error_code ec = co_await wire->WriteAll(std::move(out))) {
        co_return base::Error::Of(wire->timedOut ? noAnswerText() : ioText(ec));
    }
    std::vector<RedisValue> replies;
    for (size_t i = 0; i < commands.size(); ++i) {
        base::Result<RedisValue> reply = co_await readReply(wire);
        if (!reply.ok()) co_return reply.error();
        replies.push_back(std::move(*reply));
    }
    co_return replies;
}

// `text` with every argument of an AUTH among `commands` (user names and
// passwords) replaced, should a server quote them in its refusal.
std::string redacted(std::string text, const std::vector<Command>& commands) {
    for (const Command& c : commands) {
        if (c.front() != "AUTH") continue;
        for (size_t i = 1; i < c.size(); ++i) {
            if (c[i].empty()) continue;
            for (size_t at = text.find(c[i]); at != std::string::npos;
                 at = text.find(c[i], at + 10)) {
                text.replace(at, c[i].size(), "[redacted]");
            }
        }
    }
    return text;
}

// The first error reply among `replies`, as "<command> refused: <reply>".
base::Error refusal(const std::vector<Command>& commands, const std::vector<RedisValue>& replies) {
    for (size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].kind == RedisValue::Kind::error) {
            return base::Error::Of(commands[i].front() +
                                   " refused: " + redacted(replies[i].text, commands));
        }
    }
    return {};
}

Command authCommand(const std::string& username, const std::string& password) {
    if (username.empty()) return {"AUTH", password};
    return {"AUTH", username, password};
}

// A port in a server's reply; 0 when it is none.
int64_t portOf(std::string_view text) {
    int64_t port = 0;
    if (text.empty() || text.size() > 5) return 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

// Where sentinel `at` says master `name` is.
asio::awaitable<base::Result<RedisEndpoint>> askSentinel(std::shared_ptr<Wire> wire,
                                                         RedisEndpoint at, std::string name,
                                                         ssl::context* context,
                                                         std::string password) {
    const std::string where = "sentinel " + EndpointText(at) + ": ";
    if (base::Error err = co_await openWire(wire, at, context)) {
        co_return base::Error::Of(where + err.message());
    }
    std::vector<Command> commands;
    if (!password.empty()) commands.push_back({"AUTH", password});
    commands.push_back({"SENTINEL", "get-master-addr-by-name", name});
    base::Result<std::vector<RedisValue>> replies = co_await exchange(wire, commands);
    wire->Close();
    if (!replies.ok()) co_return base::Error::Of(where + replies.error().message());
    if (base::Error err = refusal(commands, *replies))
        co_return base::Error::Of(where + err.message());
    const RedisValue& r = replies->back();
    if (r.kind == RedisValue::Kind::nil) {
        co_return base::Error::Of(where + "knows no master " + base::Quote(name));
    }
    const bool pair = r.kind == RedisValue::Kind::array && r.elements.size() == 2 &&
                      r.elements[0].kind == RedisValue::Kind::string &&
                      r.elements[1].kind == RedisValue::Kind::string;
    const int64_t port = pair ? portOf(r.elements[1].text) : 0;
    if (port == 0 || r.elements[0].text.empty())
        co_return base::Error::Of(where + "unexpected reply");
    co_return RedisEndpoint{.host = r.elements[0].text, .port = port};
}

// "+switch-master <name> <old-ip> <old-port> <new-ip> <new-port>": the new
// master when the message is about `name`.
std::optional<RedisEndpoint> switchedTo(const RedisValue& message, std::string_view name) {
    if (message.kind != RedisValue::Kind::array || message.elements.size() != 3 ||
        message.elements[0].text != "message") {
        return std::nullopt;
    }
    std::vector<std::string_view> words;
    std::string_view text = message.elements[2].text;
    while (!text.empty()) {
        const size_t space = text.find(' ');
        words.push_back(text.substr(0, space));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    if (words.size() != 5 || words[0] != name) return std::nullopt;
    const int64_t port = portOf(words[4]);
    if (port == 0 || words[3].empty()) return std::nullopt;
    return RedisEndpoint{.host = std::string(words[3]), .port = port};
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> RedisTlsContext(const std::string& caFile,
                                                            const std::string& certFile,
                                                            const std::string& keyFile) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    if (caFile.empty()) {
        context->set_default_verify_paths(ec);
        if (ec) return base::Error::Of("cannot load the trusted certificates: " + ec.message());
    } else {
        context->load_verify_file(caFile, ec);
        if (ec) {
            return base::Error::Of("cannot load captcha_store_ca_file " + base::Quote(caFile) +
                                   ": " + ec.message());
        }
    }
    if (!certFile.empty()) {
        context->use_certificate_chain_file(certFile, ec);
        if (ec) {
            return base::Error::Of("cannot load captcha_store_cert_file " + base::Quote(certFile) +
                                   ": " + ec.message());
        }
        context->use_private_key_file(keyFile, ssl::context::pem, ec);
        if (ec) {
            return base::Error::Of("cannot load captcha_store_key_file " + base::Quote(keyFile) +
                                   ": " + ec.message());
        }
    }
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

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
// to choose a link, and `master`, which it reads under its lock; pending
// operations hold the link alive.
struct RedisLink : std::enable_shared_from_this<RedisLink> {
    RedisLink(RedisClient* owner, const asio::any_io_executor& executor)
        : client(owner),
          strand(asio::make_strand(executor)),
          wire(std::make_shared<Wire>(strand)),
          timer(strand) {}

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
        self->wire->Unwatch();
        if (err) {
            self->fail(err.message(), false);
            co_return;
        }
        // Writes never wait: what the socket does not take goes out asynchronously.
        error_code ignored;
        self->wire->lowest().non_blocking(true, ignored);
        self->ready = true;
        asio::co_spawn(self->strand, readLoop(self), asio::detached);
        self->write();
    }

    // The master, when the sentinels name it: the one the client knows, else
    // the first answer of a sentinel, asked in turn.
    asio::awaitable<base::Result<RedisEndpoint>> findMaster() {
        if (std::optional<RedisEndpoint> known = client->knownMaster()) co_return *known;
        const std::vector<RedisEndpoint> sentinels = client->url_.sentinels;
        // Sentinels that do not answer are not waited for one after the other without end.
        const auto giveUp = Clock::now() + redisConnectTimeout + redisCommandTimeout;
        std::string reasons;
        for (const RedisEndpoint& sentinel : sentinels) {
            if (!reasons.empty() && Clock::now() >= giveUp) break;
            base::Result<RedisEndpoint> found =
                co_await askSentinel(std::make_shared<Wire>(strand), sentinel, client->url_.master,
                                     client->options_.tls.get(), client->options_.sentinelPassword);
            if (client == nullptr) co_return base::Error::Of("closed");
            if (found.ok()) co_return found;
            reasons += (reasons.empty() ? "" : "; ") + found.error().message();
        }
        co_return base::Error::Of("no sentinel named the master (" + reasons + ")");
    }

    // The master when the sentinels name it, TCP, TLS, AUTH, SELECT, and ROLE
    // for a master the sentinels named; the failure's reason.
    asio::awaitable<base::Error> connect() {
        const RedisUrl& url = client->url_;
        RedisEndpoint at{.host = url.host, .port = url.port};
        if (client->following()) {
            base::Result<RedisEndpoint> named = co_await findMaster();
            if (!named.ok()) co_return named.error();
            at = *named;
            client->linkedTo(this, at);
            where = EndpointText(at) + ": ";
        }
        if (base::Error err = co_await openWire(wire, at, client->options_.tls.get())) {
            co_return err;
        }
        std::vector<Command> commands;
        if (!url.password.empty()) commands.push_back(authCommand(url.username, url.password));
        if (url.db != 0) commands.push_back({"SELECT", std::to_string(url.db)});
        if (client->following()) commands.push_back({"ROLE"});
        if (commands.empty()) co_return base::Error();
        base::Result<std::vector<RedisValue>> replies = co_await exchange(wire, commands);
        if (!replies.ok()) co_return replies.error();
        if (base::Error err = refusal(commands, *replies)) co_return err;
        if (client->following()) {
            // Never write to a replica: the sentinels may not have seen a change yet.
            const RedisValue& role = replies->back();
            std::string_view name = role.kind == RedisValue::Kind::array && !role.elements.empty()
                                        ? std::string_view(role.elements[0].text)
                                        : std::string_view("unknown");
            if (name != "master") {
                co_return base::Error::Of("not a master (role " + std::string(name) + ")");
            }
        }
        co_return base::Error();
    }

    // Writes what is queued as one batch. Plain TCP: directly while the socket
    // takes it (a reply to a small command is rarely held up by a full
    // buffer), else asynchronously, with later calls queued behind; TLS: always
    // asynchronously, the stream's write being one of the stream's own.
    void write() {
        if (writing || queued.empty() || closed) return;
        outbox.clear();
        for (RedisCall& c : queued) {
            outbox += c.wire;
            armFor(c.deadline);
            sent.push_back(std::move(c));
        }
        queued.clear();
        size_t n = 0;
        if (!wire->tls) {
            error_code ec;
            n = wire->socket.write_some(asio::buffer(outbox), ec);
            if (ec == asio::error::would_block) {
                ec = {};
                n = 0;
            }
            if (ec) return fail(ioText(ec), closedByServer(ec));
            if (n == outbox.size()) return;
        }
        writing = true;
        auto done = [self = shared_from_this()](const error_code& e, size_t) {
            self->writing = false;
            if (self->client == nullptr || self->closed) return;
            if (e) return self->fail(ioText(e), closedByServer(e));
            self->write();
        };
        auto rest = asio::buffer(outbox.data() + n, outbox.size() - n);
        if (wire->tls) {
            asio::async_write(*wire->tls, rest, std::move(done));
        } else {
            asio::async_write(wire->socket, rest, std::move(done));
        }
    }

    // Plain TCP: waits until the socket is readable, then reads what is there
    // (a read tried before the replies arrive would only fail). TLS: reads
    // through the stream, which may hold decrypted bytes of its own.
    static asio::awaitable<void> readLoop(std::shared_ptr<RedisLink> self) {
        std::array<char, 16384> chunk;
        for (;;) {
            error_code ec;
            size_t n = 0;
            if (self->wire->tls) {
                std::tie(ec, n) = co_await self->wire->tls->async_read_some(
                    asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                if (self->client == nullptr || self->closed) co_return;
            } else {
                auto [waitError] = co_await self->wire->socket.async_wait(
                    tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
                if (self->client == nullptr || self->closed) co_return;
                ec = waitError;
                n = ec ? 0 : self->wire->socket.read_some(asio::buffer(chunk), ec);
                if (ec == asio::error::would_block) continue;
            }
            if (ec) co_return self->fail(ioText(ec), closedByServer(ec));
            self->wire->Feed(chunk.data(), n);
            self->pending += n;
            if (!self->takeReplies()) co_return;
        }
    }

    // Hands every whole reply to its call; false when the link failed.
    bool takeReplies() {
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(wire->reader.get(), &raw) != REDIS_OK) {
                fail(std::string("protocol error: ") + wire->reader->errstr, false);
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
            RedisValue value = convert(*reply);
            // A master that became a replica refuses writes: the command did
            // not run, and the link must not carry another.
            const bool demoted = client->following() && value.kind == RedisValue::Kind::error &&
                                 value.text.starts_with("READONLY");
            client->complete(call, where.empty() ? std::move(value) : located(std::move(value)));
            if (demoted) {
                fail("the server is a replica now", false);
                return false;
            }
        }
        if (pending > redisMaxReplyBytes) {
            fail("reply longer than " + std::to_string(redisMaxReplyBytes) + " bytes", false);
            return false;
        }
        return true;
    }

    // An error reply of a master the sentinels named says which server it was.
    RedisValue located(RedisValue value) const {
        if (value.kind == RedisValue::Kind::error) value.text = where + value.text;
        return value;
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
            self->fail(noAnswerText(), false);
        });
    }

    void close() {
        closed = true;
        wire->Close();
        timer.cancel();
    }

    // Ends the link and every call on it. Calls cut off by the server
    // closing the connection are sent once more on a new one. A master the
    // sentinels named is forgotten, so that the next link asks them again.
    void fail(const std::string& what, bool resendable) {
        if (closed && failed) return;
        auto keep = shared_from_this();  // the client lets go of it here
        close();
        failed = true;
        failure = where + what;
        resendFailed = resendable && ready;
        if (client == nullptr) return;
        client->forget(this);
        if (client->following() && master) client->masterFailed(*master);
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
    std::shared_ptr<Wire> wire;
    asio::steady_timer timer;             // the oldest unanswered call's deadline
    std::atomic<size_t> load{0};          // calls given to the link and not yet completed
    std::atomic<bool> closed{false};      // no more calls: the client makes a new link
    std::optional<RedisEndpoint> master;  // the master it reached, under the client's lock
    std::string where;                    // "host:port: " of that master, to start its messages
    // Why it closed, and whether its calls may go out once more; a call on
    // its way to the link when it closed is treated alike.
    std::string failure = "connection closed";
    bool failed = false;
    bool resendFailed = true;
    bool ready = false;  // set up: calls are written as they come
    bool writing = false;
    bool flushPending = false;
    bool timerArmed = false;
    Clock::time_point timerAt{};
    std::deque<RedisCall> queued;  // not yet written
    std::deque<RedisCall> sent;    // written; answered in this order
    std::string outbox;            // the batch being written
    size_t pending = 0;            // bytes fed since the last whole reply
};

// Listens to one sentinel after the other for +switch-master, so that every
// connection moves to a new master as soon as the sentinels elect it, even
// when the old one still answers.
struct SwitchWatch : std::enable_shared_from_this<SwitchWatch> {
    SwitchWatch(RedisClient* owner, const asio::any_io_executor& executor)
        : client(owner), strand(asio::make_strand(executor)), pause(strand) {}

    void Start() { asio::co_spawn(strand, run(shared_from_this()), asio::detached); }

    // The client is going away.
    void Detach() {
        client = nullptr;
        if (wire) wire->Close();
        pause.cancel();
    }

    static asio::awaitable<void> run(std::shared_ptr<SwitchWatch> self) {
        for (size_t turn = 0; self->client != nullptr; ++turn) {
            const std::vector<RedisEndpoint>& sentinels = self->client->url_.sentinels;
            co_await listen(self, sentinels[turn % sentinels.size()]);
            if (self->client == nullptr) co_return;
            // A sentinel that is down is not asked again at once.
            self->pause.expires_after(std::chrono::seconds(1));
            co_await self->pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // Subscribed to sentinel `at` until its connection fails.
    static asio::awaitable<void> listen(std::shared_ptr<SwitchWatch> self, RedisEndpoint at) {
        RedisClient* c = self->client;
        auto wire = std::make_shared<Wire>(self->strand);
        self->wire = wire;
        if (co_await openWire(wire, at, c->options_.tls.get())) co_return;
        std::vector<Command> commands;
        if (!c->options_.sentinelPassword.empty()) {
            commands.push_back({"AUTH", c->options_.sentinelPassword});
        }
        commands.push_back({"SUBSCRIBE", "+switch-master"});
        base::Result<std::vector<RedisValue>> replies = co_await exchange(wire, commands);
        if (self->client == nullptr || !replies.ok() || refusal(commands, *replies)) co_return;
        wire->Unwatch();
        const std::string name = c->url_.master;
        for (;;) {
            base::Result<RedisValue> message = co_await readReply(wire);
            if (self->client == nullptr || !message.ok()) co_return;
            if (std::optional<RedisEndpoint> to = switchedTo(*message, name)) {
                self->client->masterMoved(*to);
            }
        }
    }

    RedisClient* client;  // nullptr once the client is gone
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer pause;
    std::shared_ptr<Wire> wire;  // the current sentinel's connection
};

RedisClient::RedisClient(RedisUrl url, asio::any_io_executor executor, RedisOptions options)
    : url_(std::move(url)), executor_(std::move(executor)), options_(std::move(options)) {
    if (following()) {
        watch_ = std::make_shared<SwitchWatch>(this, executor_);
        watch_->Start();
    }
}

RedisClient::~RedisClient() {
    // Nothing here fails but for the system's own failures (a mutex that
    // cannot lock); the links then stay attached and end with the process.
    try {
        std::lock_guard lock(mu_);
        for (auto& link : links_) {
            if (link) link->Detach();
        }
        if (watch_) watch_->Detach();
    } catch (...) {
    }
}

std::string RedisClient::Name() const {
    return following() ? "redis master " + url_.master : "redis " + EndpointText(url_);
}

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
    std::shared_ptr<RedisLink> chosen;
    bool made = false;
    {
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
            made = true;
            best = free;
        }
        ++(*best)->load;
        chosen = *best;
    }
    // Outside the lock: setting up may run at once on this thread, and takes it.
    if (made) chosen->Start();
    return chosen;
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

std::optional<RedisEndpoint> RedisClient::knownMaster() {
    std::lock_guard lock(mu_);
    return master_;
}

void RedisClient::linkedTo(RedisLink* link, const RedisEndpoint& master) {
    std::lock_guard lock(mu_);
    link->master = master;
    if (!master_) master_ = master;
}

void RedisClient::masterFailed(const RedisEndpoint& master) {
    std::lock_guard lock(mu_);
    if (master_ != master) return;  // forgotten already, or moved on
    master_.reset();
    closeLinks(master, false, "the master failed");
}

void RedisClient::masterMoved(const RedisEndpoint& master) {
    std::lock_guard lock(mu_);
    if (master_ == master) return;
    master_ = master;
    closeLinks(master, true, "the master moved");
}

void RedisClient::closeLinks(const RedisEndpoint& master, bool keep, const char* why) {
    // Under mu_. Each link closes on its own strand, later: never inside the
    // caller, which may be a link in the middle of its own work.
    for (auto& link : links_) {
        if (!link || !link->master || (*link->master == master) == keep) continue;
        asio::post(link->strand, [l = link, why] { l->fail(why, false); });
    }
}

}  // namespace store
