// The SMTP dialogue of one delivery, as a template over the way connections are
// made (the Dialer and its Link), so tests can run it on in-memory streams.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "mail/address.h"
#include "mail/auth.h"
#include "mail/smtp.h"

namespace mail {

using Clock = std::chrono::steady_clock;

// Longest reply accepted, all lines together.
inline constexpr size_t maxReplyBytes = size_t{64} << 10;
// Challenges answered in one login before giving up on the server.
inline constexpr int maxChallenges = 8;

struct ServerReply {
    int code = 0;
    std::vector<std::string> lines;  // each line's text, after the code and separator
};

// "%03d %s": the code, a space, and the lines' texts joined by line feeds.
std::string FormatServerReply(const ServerReply& reply);

// Splits one reply line (its line end removed) into code, continuation mark and
// text. Returns false when the line is not "ddd", "ddd text" or "ddd-text".
bool ParseReplyLine(std::string_view line, int& code, bool& more, std::string_view& text);

// The message as sent after DATA: a full stop doubled at the start of each line,
// bare LF sent as CR LF, then the end marker (CR LF only if the data lacks it).
std::string DotStuff(std::string_view data);

// True when the error means the peer closed or reset the connection.
bool IsClosedError(const boost::system::error_code& ec);

// "smtp: invalid address %q: %v" for a header value that does not parse.
base::Error InvalidAddressError(std::string_view value, const base::Error& cause);

// What stands in a text for a secret taken out of it.
inline constexpr std::string_view redactedMark = "[redacted]";

// `text` with every occurrence of each non-empty secret, as it is and as
// Quote escapes it, replaced by redactedMark: error texts quote the server,
// and a server may echo what the client sent.
std::string Redact(std::string text, const std::vector<std::string>& secrets);

template <class Link>
struct DialResult {
    base::Error error;
    std::unique_ptr<Link> link;
};

// A Dialer provides `using Link`, and
//   awaitable<DialResult<Link>> Dial(std::string host, uint16_t port, Clock::time_point deadline)
// A Link provides
//   awaitable<std::tuple<error_code, size_t>> ReadSome(mutable_buffer, Clock::time_point)
//   awaitable<error_code> Write(std::string, Clock::time_point)
//   awaitable<base::Error> StartTls(std::string host, Clock::time_point)
//   bool Encrypted() const;  void Close();
template <class Dialer>
class Session {
  public:
    using Link = typename Dialer::Link;

    Session(Dialer& dialer, Account account, Limits limits)
        : dialer_(dialer), account_(std::move(account)), limits_(limits) {
        secrets_.push_back(account_.password);
    }

    // Delivers `envelope`. A failure's text holds no secret of the login: not
    // the password, nor any credential in the form the client sent it.
    boost::asio::awaitable<base::Error> Run(Envelope envelope) {
        base::Error err = co_await deliver(std::move(envelope));
        if (err) err = base::Error::Of(Redact(err.message(), secrets_), err.kind());
        co_return err;
    }

  private:
    boost::asio::awaitable<base::Error> deliver(Envelope envelope) {
        end_ = Clock::now() + limits_.exchange;
        if (auto err = co_await open()) co_return err;

        base::Result<Address> from = ParseAddress(envelope.from);
        if (!from.ok())
            co_return co_await failSend(InvalidAddressError(envelope.from, from.error()));
        base::Result<std::vector<Address>> to = ParseAddressList(envelope.to);
        if (!to.ok()) co_return co_await failSend(InvalidAddressError(envelope.to, to.error()));
        if (helloFailed_) co_return co_await failSend(helloError_);

        base::Error first;  // the failure reported if reconnecting does not help
        for (int reconnects = 0;; ++reconnects) {
            std::string command = "MAIL FROM:<" + from->spec + ">";
            if (has("8BITMIME")) command += " BODY=8BITMIME";
            if (has("SMTPUTF8")) command += " SMTPUTF8";
            Step step = co_await exchange(std::move(command));
            if (step.failure && step.closed) {
                if (!first) first = step.failure;
                if (reconnects == limits_.reconnects) co_return wrapSend(first);
                drop();
                if (co_await open()) co_return wrapSend(first);
                if (helloFailed_) co_return co_await failSend(first);
                continue;
            }
            if (step.failure) co_return co_await failSend(step.failure);
            if (step.reply.code != 250) co_return co_await failSend(replyError(step.reply));
            break;
        }

        if (auto err = co_await recipients(*to)) co_return co_await failSend(err);

        Step step = co_await exchange("DATA");
        if (step.failure) co_return co_await failSend(step.failure);
        if (step.reply.code != 354) co_return co_await failSend(replyError(step.reply));

        auto deadline = stepDeadline();
        if (auto ec = co_await link_->Write(DotStuff(envelope.data), deadline)) {
            co_return co_await failSend(ioStep(ec).failure);
        }
        step = co_await readReply(deadline);
        if (step.failure) co_return co_await failSend(step.failure);
        if (step.reply.code != 250) co_return co_await failSend(replyError(step.reply));

        co_await quit();
        co_return base::Error();
    }

  public:
    // The recipients refused for good while the others took the message.
    const std::vector<Refusal>& Refused() const { return refused_; }

  private:
    // RCPT TO for each of `to`. A recipient refused for good is noted and the others go
    // on; one refused for a while, or all of them, fail the message.
    boost::asio::awaitable<base::Error> recipients(const std::vector<Address>& to) {
        base::Error last;
        std::vector<Refusal> refused;
        for (const Address& recipient : to) {
            Step step = co_await exchange("RCPT TO:<" + recipient.spec + ">");
            if (step.failure) co_return step.failure;
            if (step.reply.code >= 250 && step.reply.code <= 259) continue;
            last = replyError(step.reply);
            if (to.size() == 1 || !IsPermanent(last)) co_return last;
            refused.push_back({recipient.spec, Redact(last.message(), secrets_)});
        }
        if (refused.size() == to.size()) co_return last;
        refused_ = std::move(refused);
        co_return base::Error();
    }

    // One network step: `failure` set when no reply came.
    struct Step {
        base::Error failure;
        bool closed = false;  // ... because the server closed the connection
        ServerReply reply;
    };

    // Everything before the sender on a fresh connection: connect, TLS,
    // greeting, EHLO or HELO, STARTTLS, login. On failure the connection is gone.
    boost::asio::awaitable<base::Error> open() {
        drop();
        in_.clear();
        ext_.clear();
        helloFailed_ = false;
        helloError_ = base::Error();

        auto dialDeadline = std::min(Clock::now() + limits_.connect, end_);
        auto dialed = co_await dialer_.Dial(account_.host, account_.port, dialDeadline);
        if (dialed.error) co_return dialed.error;
        link_ = std::move(dialed.link);
        alive_ = true;

        if (account_.port == implicitTlsPort) {
            if (auto err = co_await link_->StartTls(account_.host, stepDeadline())) {
                drop();
                co_return err;
            }
        }
        Step step = co_await readReply(stepDeadline());
        if (auto err = stepError(step, 220)) {
            drop();
            co_return err;
        }
        if (auto err = co_await hello()) {
            drop();
            co_return err;
        }
        if (account_.port != implicitTlsPort && has("STARTTLS")) {
            step = co_await exchange("STARTTLS");
            if (auto err = stepError(step, 220)) {
                drop();
                co_return err;
            }
            // Bytes sent before the handshake must not pass for encrypted replies.
            if (!in_.empty()) {
                drop();
                co_return base::Error::Of("smtp: server sent data after its STARTTLS reply");
            }
            if (auto err = co_await link_->StartTls(account_.host, stepDeadline())) {
                drop();
                co_return err;
            }
            step = co_await exchange("EHLO " + account_.clientName);
            if (auto err = stepError(step, 250)) {
                drop();
                co_return err;
            }
            setExtensions(step.reply);
        }
        if (has("AUTH")) {
            if (auto err = co_await login(extParams("AUTH"))) co_return err;
        }
        co_return base::Error();
    }

    // EHLO, else HELO. A refused HELO is remembered and reported at MAIL FROM;
    // only a broken connection fails here.
    boost::asio::awaitable<base::Error> hello() {
        Step step = co_await exchange("EHLO " + account_.clientName);
        if (step.failure) co_return step.failure;
        if (step.reply.code == 250) {
            setExtensions(step.reply);
            co_return base::Error();
        }
        step = co_await exchange("HELO " + account_.clientName);
        if (step.failure) co_return step.failure;
        if (step.reply.code != 250) {
            helloFailed_ = true;
            helloError_ = replyError(step.reply);
        }
        co_return base::Error();
    }

    boost::asio::awaitable<base::Error> login(std::string params) {
        // A reconnection logs in the way the first connection chose.
        if (!mechanism_) mechanism_ = ChooseMechanism(params);
        Mechanism mechanism = *mechanism_;
        if (mechanism != Mechanism::cramMd5 && !link_->Encrypted() && !IsLocalHost(account_.host)) {
            co_await quit();
            co_return base::Error::Of("unencrypted connection", permanentFailure);
        }
        std::string command = std::string("AUTH ") + MechanismName(mechanism);
        if (mechanism == Mechanism::plain) {
            std::string response(1, '\0');
            response += account_.username;
            response.push_back('\0');
            response += account_.password;
            command += " " + sentSecret(Base64Encode(response));
        }
        for (int challenges = 0;; ++challenges) {
            // Taken, not moved from: each answer below sets the next command.
            Step step = co_await exchange(std::exchange(command, std::string()));
            if (step.failure) {
                drop();
                co_return step.failure;
            }
            if (step.reply.code == 235) co_return base::Error();
            if (step.reply.code != 334) co_return co_await cancelLogin(replyError(step.reply));
            base::Result<std::string> decoded = Base64Decode(joinLines(step.reply));
            if (!decoded.ok()) {
                co_return co_await cancelLogin(
                    base::Error::Of(decoded.error().message(), permanentFailure));
            }
            std::string challenge = std::move(decoded).value();
            // Refused challenges: the same server would ask the same again.
            base::Error refusal = base::Error::Of("smtp: unexpected server challenge: " + challenge,
                                                  permanentFailure);
            if (mechanism == Mechanism::plain) {
                refusal = base::Error::Of("unexpected server challenge", permanentFailure);
            } else if (challenges >= maxChallenges) {
                refusal = base::Error::Of("smtp: too many server challenges", permanentFailure);
            } else if (mechanism == Mechanism::login && challenge == "Username:") {
                command = sentSecret(Base64Encode(account_.username));
                refusal = base::Error();
            } else if (mechanism == Mechanism::login && challenge == "Password:") {
                command = sentSecret(Base64Encode(account_.password));
                refusal = base::Error();
            } else if (mechanism == Mechanism::cramMd5 && challenges == 0) {
                std::string response =
                    CramMd5Response(account_.username, account_.password, challenge);
                // The digest alone lets anyone who saw the challenge test
                // guesses of the password offline.
                sentSecret(response.substr(response.rfind(' ') + 1));
                command = sentSecret(Base64Encode(response));
                refusal = base::Error();
            }
            if (refusal) co_return co_await cancelLogin(refusal);
        }
    }

    // Remembers a credential as sent, to be kept out of error texts.
    const std::string& sentSecret(std::string secret) {
        secrets_.push_back(std::move(secret));
        return secrets_.back();
    }

    // Cancels a login: "*", then QUIT.
    boost::asio::awaitable<base::Error> cancelLogin(base::Error err) {
        if (alive_) co_await exchange("*");
        co_await quit();
        co_return err;
    }

    // A failure once the login is done (addresses, MAIL, RCPT, DATA, the data):
    // QUIT, then the error in its reported form.
    boost::asio::awaitable<base::Error> failSend(base::Error cause) {
        co_await quit();
        co_return wrapSend(cause);
    }

    static base::Error wrapSend(const base::Error& cause) {
        return base::Error::Of("smtp: could not send email 1: " + cause.message(), cause.kind());
    }

    // A 5xx reply refuses for good; any other unexpected reply may pass.
    static base::Error replyError(const ServerReply& reply) {
        const bool permanent = reply.code >= 500 && reply.code <= 599;
        return base::Error::Of(FormatServerReply(reply),
                               permanent ? permanentFailure : temporaryFailure);
    }

    // The error of a step that expects reply `code`, or success.
    static base::Error stepError(const Step& step, int code) {
        if (step.failure) return step.failure;
        if (step.reply.code != code) return replyError(step.reply);
        return base::Error();
    }

    // QUIT when the connection still works, then close. Its outcome never
    // matters (after the 250 the mail is delivered), so nobody waits for it: it
    // goes on by itself, bounded by the short limits_.quit.
    boost::asio::awaitable<void> quit() {
        if (alive_ && link_) {
            auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(executor, quitAndClose(std::move(link_), limits_.quit),
                                  boost::asio::detached);
        }
        drop();
    }

    static boost::asio::awaitable<void> quitAndClose(std::unique_ptr<Link> link,
                                                     Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        if (!co_await link->Write("QUIT\r\n", deadline)) {
            std::array<char, 512> reply{};
            co_await link->ReadSome(boost::asio::buffer(reply), deadline);
        }
        link->Close();
    }

    // Closes the connection without a word.
    void drop() {
        if (link_) link_->Close();
        link_.reset();
        alive_ = false;
    }

    Clock::time_point stepDeadline() {
        auto deadline = Clock::now() + limits_.reply;
        boundByEnd_ = end_ <= deadline;
        return boundByEnd_ ? end_ : deadline;
    }

    // Sends one command line and reads its reply.
    boost::asio::awaitable<Step> exchange(std::string line) {
        auto deadline = stepDeadline();
        if (!alive_) co_return brokenStep("smtp: connection already closed");
        if (line.find_first_of("\r\n") != std::string::npos) {
            co_return brokenStep("smtp: line break in command");
        }
        line += "\r\n";
        if (auto ec = co_await link_->Write(std::move(line), deadline)) co_return ioStep(ec);
        co_return co_await readReply(deadline);
    }

    boost::asio::awaitable<Step> readReply(Clock::time_point deadline) {
        Step step;
        size_t size = 0;
        bool first = true;
        while (true) {
            size_t lf = in_.find('\n');
            if (lf == std::string::npos) {
                if (size + in_.size() > maxReplyBytes) co_return brokenStep("smtp: reply too long");
                auto [ec, n] = co_await link_->ReadSome(boost::asio::buffer(chunk_), deadline);
                in_.append(chunk_.data(), n);
                if (ec) co_return ioStep(ec);
                continue;
            }
            std::string_view line(in_.data(), lf);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            int code = 0;
            bool more = false;
            std::string_view text;
            if (!ParseReplyLine(line, code, more, text)) {
                co_return brokenStep("smtp: malformed reply line " + base::Quote(line));
            }
            if (first) step.reply.code = code;
            first = false;
            step.reply.lines.emplace_back(text);
            size += lf + 1;
            in_.erase(0, lf + 1);
            if (size > maxReplyBytes) co_return brokenStep("smtp: reply too long");
            if (!more) co_return step;
        }
    }

    // A step that leaves the connection unusable.
    Step brokenStep(std::string message) {
        drop();
        Step step;
        step.failure = base::Error::Of(std::move(message));
        return step;
    }

    Step ioStep(const boost::system::error_code& ec) {
        Step step;
        step.closed = IsClosedError(ec);
        std::string text;
        if (ec == boost::beast::error::timeout) {
            text = boundByEnd_ ? "smtp: the exchange took longer than " +
                                     base::DurationWords(limits_.exchange)
                               : "smtp: no reply within " + base::DurationWords(limits_.reply);
        } else if (step.closed) {
            text = "smtp: connection closed by the server (" + ec.message() + ")";
        } else {
            text = "smtp: " + ec.message();
        }
        step.failure = base::Error::Of(std::move(text));
        drop();
        return step;
    }

    static std::string joinLines(const ServerReply& reply) {
        std::string out;
        for (size_t i = 0; i < reply.lines.size(); ++i) {
            if (i > 0) out.push_back('\n');
            out += reply.lines[i];
        }
        return out;
    }

    // The EHLO reply's lines after the first: keyword, a space, parameters.
    void setExtensions(const ServerReply& reply) {
        ext_.clear();
        for (size_t i = 1; i < reply.lines.size(); ++i) {
            std::string_view line = reply.lines[i];
            size_t space = line.find(' ');
            std::string keyword(line.substr(0, space));
            std::string params;
            if (space != std::string_view::npos) params = std::string(line.substr(space + 1));
            ext_[keyword] = std::move(params);
        }
    }

    // Keywords are kept as the server spells them and looked up in upper case.
    static std::string upper(std::string_view name) {
        std::string key(name);
        for (char& c : key) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return key;
    }
    bool has(std::string_view name) const { return ext_.count(upper(name)) > 0; }
    std::string extParams(std::string_view name) const {
        auto it = ext_.find(upper(name));
        return it == ext_.end() ? std::string() : it->second;
    }

    Dialer& dialer_;
    Account account_;
    Limits limits_;
    Clock::time_point end_{};
    bool boundByEnd_ = false;  // the last step's deadline is the end of the exchange

    std::unique_ptr<Link> link_;
    bool alive_ = false;
    std::string in_;  // bytes received but not yet read as replies
    std::array<char, 4096> chunk_{};
    std::map<std::string, std::string> ext_;
    bool helloFailed_ = false;
    base::Error helloError_;
    std::optional<Mechanism> mechanism_;
    std::vector<std::string> secrets_;  // the password and the credentials sent so far
    std::vector<Refusal> refused_;
};

}  // namespace mail
