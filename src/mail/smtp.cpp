// SMTP over the network: TCP with deadlines, TLS verified against the default
// trust store (loaded once) and the server's name, and the dialogue of session.h on top.
#include "mail/smtp.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <optional>
#include <string>

#include "base/ip.h"
#include "base/tls_name_check.h"
#include "mail/session.h"

namespace mail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "[::1]" names the address ::1; other hosts are used as written.
std::string bareHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
}

// The TLS client context with the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR, else the default verify paths). Loading the bundle costs
// about a tenth of a second of CPU, so it is done once per process, at the
// first handshake; plain SMTP never loads it. Only read once made, and never
// destroyed: streams of mails still in flight may use it while the process ends.
struct TrustStore {
    std::optional<ssl::context> context;
    std::string error;  // why there is no context
};

TrustStore& trustStore() {
    static TrustStore* const store = [] {
        auto* made = new TrustStore;
        ssl::context context(ssl::context::tls_client);
        error_code ec;
        context.set_default_verify_paths(ec);
        if (ec) {
            made->error = "smtp: cannot load the trusted certificates: " + ec.message();
        } else {
            context.set_verify_mode(ssl::verify_peer);
            made->context.emplace(std::move(context));
        }
        return made;
    }();
    return *store;
}

// One TCP connection, plain until StartTls succeeds. Deadlines are set on the
// TCP layer, under TLS, before every operation.
class NetLink {
  public:
    explicit NetLink(asio::any_io_executor executor) : plain_(std::move(executor)) {}

    beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : plain_; }

    asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer buffer,
                                                             Clock::time_point deadline) {
        tcp().expires_at(deadline);
        if (encrypted_) {
            co_return co_await tls_->async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        }
        co_return co_await tcp().async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<error_code> Write(std::string data, Clock::time_point deadline) {
        tcp().expires_at(deadline);
        if (encrypted_) {
            auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(data),
                                                      asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }
        auto [ec, n] = co_await asio::async_write(tcp(), asio::buffer(data),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<base::Error> StartTls(std::string host, Clock::time_point deadline) {
        TrustStore& trust = trustStore();
        if (!trust.context) co_return base::Error::Of(trust.error);
        // The TLS layer takes over the connection made so far. Streams only
        // read the shared context, which OpenSSL allows from any thread.
        tls_.emplace(std::move(plain_), *trust.context);
        std::string name = bareHost(host);
        // Server names for SNI are host names only (RFC 6066). This is what the
        // SSL_set_tlsext_host_name macro expands to, without its C cast.
        if (!base::IsIpAddress(name) &&
            SSL_ctrl(tls_->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(name.c_str())) != 1) {
            co_return base::Error::Of("smtp: cannot use " + base::Quote(name) +
                                      " as the TLS server name");
        }
        nameMismatch_ = false;
        tls_->set_verify_mode(ssl::verify_peer);
        tls_->set_verify_callback(
            base::TlsNameCheck{ssl::host_name_verification(name), &nameMismatch_});
        tcp().expires_at(deadline);
        auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client,
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::string reason;
            int kind = temporaryFailure;
            long verify = SSL_get_verify_result(tls_->native_handle());
            if (nameMismatch_) {
                reason = "certificate verify failed: certificate is not valid for " + name;
                kind = certificateFailure;
            } else if (verify != X509_V_OK) {
                reason = std::string("certificate verify failed: ") +
                         X509_verify_cert_error_string(verify);
                kind = certificateFailure;
            } else {
                reason = ec.message();
            }
            co_return base::Error::Of("smtp: TLS handshake with " + host + " failed: " + reason,
                                      kind);
        }
        encrypted_ = true;
        co_return base::Error();
    }

    bool Encrypted() const { return encrypted_; }

    void Close() {
        error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp().close();
    }

  private:
    beast::tcp_stream plain_;  // until StartTls moves it into tls_
    std::optional<ssl::stream<beast::tcp_stream>> tls_;
    bool encrypted_ = false;
    bool nameMismatch_ = false;
};

class NetDialer {
  public:
    using Link = NetLink;

    asio::awaitable<DialResult<NetLink>> Dial(std::string host, uint16_t port,
                                              Clock::time_point deadline) {
        auto executor = co_await asio::this_coro::executor;
        DialResult<NetLink> result;
        std::string name = bareHost(host);
        std::string service = std::to_string(port);

        // The resolver has no deadline of its own: a timer cancels it. The
        // timer's handler holds only a weak reference, so it may outlive this frame.
        auto resolver = std::make_shared<tcp::resolver>(executor);
        asio::steady_timer timer(executor);
        timer.expires_at(deadline);
        timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const error_code& ec) {
            if (ec) return;
            if (auto live = weak.lock()) live->cancel();
        });
        auto [resolveError, endpoints] =
            co_await resolver->async_resolve(name, service, asio::as_tuple(asio::use_awaitable));
        timer.cancel();
        if (resolveError) {
            std::string reason = resolveError == asio::error::operation_aborted
                                     ? std::string("timed out")
                                     : resolveError.message();
            result.error = base::Error::Of("smtp: cannot resolve " + name + ": " + reason);
            co_return result;
        }

        auto link = std::make_unique<NetLink>(executor);
        link->tcp().expires_at(deadline);
        auto [connectError, endpoint] =
            co_await link->tcp().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (connectError == asio::error::operation_aborted && !endpoints.empty()) {
            // Asio reports a socket it could not open (no descriptor left) as "Operation
            // canceled"; opening one here tells the real reason.
            tcp::socket probe(executor);
            error_code openError;
            probe.open(endpoints.begin()->endpoint().protocol(), openError);
            if (openError) connectError = openError;
        }
        if (connectError) {
            std::string reason = connectError == beast::error::timeout ? std::string("timed out")
                                                                       : connectError.message();
            result.error =
                base::Error::Of("smtp: cannot connect to " + host + ":" + service + ": " + reason);
            co_return result;
        }
        result.link = std::move(link);
        co_return result;
    }
};

asio::awaitable<base::Error> deliver(Account account, Envelope envelope, Limits limits,
                                     std::vector<Refusal>* refused) {
    NetDialer dialer;
    Session<NetDialer> session(dialer, std::move(account), limits);
    base::Error err = co_await session.Run(std::move(envelope));
    if (refused != nullptr) *refused = session.Refused();
    co_return err;
}

}  // namespace

asio::awaitable<base::Error> Send(Account account, Envelope envelope, Limits limits) {
    co_return co_await Send(std::move(account), std::move(envelope), limits, nullptr);
}

asio::awaitable<base::Error> Send(Account account, Envelope envelope, Limits limits,
                                  std::vector<Refusal>* refused) {
    // The TCP layer's timers and the dialogue must not run at the same time on
    // a pool of threads, so the delivery runs on a strand of the caller's executor.
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(
        asio::make_strand(executor),
        deliver(std::move(account), std::move(envelope), limits, refused), asio::use_awaitable);
}

}  // namespace mail
