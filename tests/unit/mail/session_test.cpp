// The SMTP dialogue on in-memory streams: scripted server replies, the exact
// client transcript, the error texts, and a failure injected at every step.
#include "mail/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace mail {
namespace {

namespace asio = boost::asio;
namespace test = boost::beast::test;
using boost::system::error_code;

// A connection whose server side is a fixed script of replies followed by the
// end of the stream; what the client writes collects in `remote`.
class FakeLink {
  public:
    // Connecting the pair makes the client's writes appear in `remote`. Closing the remote side
    // lets the client read the whole script and then meet the end of the stream, instead of
    // waiting for more. `readSize` caps what a single read returns.
    FakeLink(asio::io_context& io, test::fail_count& fc, const std::string& replies,
             test::stream& remote, size_t readSize)
        : stream_(io, fc, replies), fc_(fc) {
        stream_.connect(remote);
        stream_.close_remote();
        stream_.read_size(readSize);
    }

    // The error comes back as a value beside the byte count, so an injected failure or the end of
    // the stream does not throw. The deadline is ignored, as the scripted replies are there from
    // the start.
    asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer buffer,
                                                             Clock::time_point) {
        co_return co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    }

    // `data` is taken by value so that it lives in the coroutine's frame until the whole write is
    // done; the buffer only points into it.
    asio::awaitable<error_code> Write(std::string data, Clock::time_point) {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    // Stands for the handshake: it can fail like any other step.
    asio::awaitable<base::Error> StartTls(std::string host, Clock::time_point) {
        error_code ec;
        // The handshake moves no bytes through the stream, so it asks the counter itself and
        // thereby takes its own turn among the operations that can fail.
        if (fc_.fail(ec)) co_return base::Error::Of("tls: " + ec.message());
        tlsHost = host;
        encrypted_ = true;
        co_return base::Error();
    }

    bool Encrypted() const { return encrypted_; }
    void Close() { stream_.close(); }

    std::string tlsHost;

  private:
    test::stream stream_;
    // A reference, because all connections and handshakes of one run draw on the same counter.
    test::fail_count& fc_;
    bool encrypted_ = false;
};

// Plays one script for each connection, in the order in which the session dials, and keeps what
// was written on each.
struct FakeDialer {
    using Link = FakeLink;

    FakeDialer(asio::io_context& context, test::fail_count& failures,
               std::vector<std::string> dialogues)
        : io(context), fc(failures), scripts(std::move(dialogues)) {}

    asio::awaitable<DialResult<FakeLink>> Dial(std::string host, uint16_t port, Clock::time_point) {
        DialResult<FakeLink> result;
        error_code ec;
        // The counter is asked first, so that each attempt to connect counts as an operation. When
        // the scripts are used up, further attempts are refused, which is how a test limits the
        // connections.
        if (fc.fail(ec) || remotes.size() == scripts.size()) {
            result.error = base::Error::Of("smtp: cannot connect to " + host + ":" +
                                           std::to_string(port) + ": refused");
            co_return result;
        }
        // The remote end belongs to the dialer and not to the link, so the transcript can still be
        // read after the session has dropped the link. It is added first, which makes size() - 1
        // the index of this connection's script.
        remotes.push_back(std::make_unique<test::stream>(io));
        result.link = std::make_unique<FakeLink>(io, fc, scripts[remotes.size() - 1],
                                                 *remotes.back(), readSize);
        co_return result;
    }

    // One entry for each connection made. A connection on which the client said nothing gives an
    // empty text, not a missing entry.
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& r : remotes) out.emplace_back(r->str());
        return out;
    }

    asio::io_context& io;
    test::fail_count& fc;
    std::vector<std::string> scripts;
    std::vector<std::unique_ptr<test::stream>> remotes;
    // Byte by byte by default: replies must be reassembled, and nothing read ahead.
    size_t readSize = 1;
};

// The account and the envelope are taken by value because the coroutine runs later, inside
// io.run(). The dialer and the result are pointers to objects that must outlive that run.
asio::awaitable<void> drive(FakeDialer* dialer, Account account, Envelope envelope,
                            base::Error* result) {
    // The session lives in this coroutine's frame, so it stays alive for as long as Run is
    // suspended.
    Session<FakeDialer> session(*dialer, std::move(account), Limits{});
    *result = co_await session.Run(std::move(envelope));
}

struct Outcome {
    base::Error error;
    std::vector<std::string> written;  // per connection
};

// Runs one complete dialogue on the calling thread. `fc` comes from the caller, who decides which
// operation fails, if any.
Outcome runSession(std::vector<std::string> scripts, Account account, Envelope envelope,
                   test::fail_count& fc, size_t readSize = 1) {
    asio::io_context io;
    FakeDialer dialer(io, fc, std::move(scripts));
    dialer.readSize = readSize;
    Outcome outcome;
    // This only queues the coroutine; the error is written to `outcome` during the run below.
    asio::co_spawn(io, drive(&dialer, std::move(account), std::move(envelope), &outcome.error),
                   asio::detached);
    // Returns once no work is left, that is, when the session has finished, so both the error and
    // the transcripts are complete after it.
    io.run();
    outcome.written = dialer.written();
    return outcome;
}

const std::string plainLogin = "AUTH PLAIN AHVzZXJAZXhhbXBsZS5jb20Ac2VjcmV0\r\n";  // user, secret
const std::string user64 = "dXNlckBleGFtcGxlLmNvbQ==";  // user@example.com
const std::string secret64 = "c2VjcmV0";
// What the client says once MAIL FROM is accepted, up to the end of a successful delivery.
// `okTail` holds the four replies that go with it.
const std::string sendTail =
    "RCPT TO:<rcpt@example.com>\r\nDATA\r\nSubject: hi\r\n\r\nbody\r\n.\r\nQUIT\r\n";
const std::string okTail = "250 rcpt ok\r\n354 go ahead\r\n250 queued\r\n221 bye\r\n";

// `scripts` and `written` both have one entry for each connection. `scripts` may have more, to
// show that the session stops by itself.
struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    std::vector<std::string> scripts;
    std::string error;  // empty: success
    std::vector<std::string> written;
    std::string username = "user@example.com";
    std::string from = "user@example.com";
    std::string data = "Subject: hi\r\n\r\nbody\r\n";
};

// Test names already say which case failed; print just that.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each script is only what the server says, in order, and the expected transcript shows at which
// point the client used it. A script that ends early acts as a dropped connection.
std::vector<Case> cases() {
    const std::string mail = "MAIL FROM:<user@example.com>\r\n";
    // RFC 2195's example: user tim, password tanstaaftanstaaf.
    const std::string cramChallenge =
        "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
    const std::string cramAnswer = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n";
    std::vector<Case> c;
    // PLAIN goes out without encryption because the host is the local one. The 8BITMIME line of
    // the EHLO reply adds the BODY parameter to MAIL FROM.
    c.push_back({"PlainToLocalHost",
                 "localhost",
                 25,
                 {"220 mx ready\r\n250-mx greets you\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n"
                  "235 ok\r\n250 sender ok\r\n" +
                  okTail},
                 "",
                 {"EHLO localhost\r\n" + plainLogin +
                  "MAIL FROM:<user@example.com> BODY=8BITMIME\r\n" + sendTail}});
    // After the handshake the first EHLO reply no longer counts. It offered CRAM-MD5 and the
    // second offers LOGIN, so LOGIN is used, and the SMTPUTF8 parameter comes from the second
    // reply too.
    c.push_back({"StartTlsThenLoginFromSecondEhlo",
                 "mail.example.com",
                 587,
                 {"220 mx\r\n250-mx\r\n250-STARTTLS\r\n250 AUTH CRAM-MD5\r\n220 go on\r\n"
                  "250-mx\r\n250-SMTPUTF8\r\n250 AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n"
                  "334 UGFzc3dvcmQ6\r\n235 ok\r\n250 ok\r\n" +
                  okTail},
                 "",
                 {"EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\nAUTH LOGIN\r\n" + user64 +
                  "\r\n" + secret64 + "\r\nMAIL FROM:<user@example.com> SMTPUTF8\r\n" + sendTail}});
    // STARTTLS is offered but not used on port 465. PLAIN is sent to a remote host although the
    // fake link does not report encryption, while the same login on port 25 is refused.
    c.push_back(
        {"ImplicitTlsNeverSendsStartTls",
         "mail.example.com",
         465,
         {"220 mx\r\n250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n235 ok\r\n250 ok\r\n" + okTail},
         "",
         {"EHLO localhost\r\n" + plainLogin + mail + sendTail}});
    // Without an AUTH line the login is skipped: neither the user nor the password is sent, and
    // the mail goes out all the same.
    c.push_back({"NoStartTlsNoAuthSendsInTheClear",
                 "mail.example.com",
                 25,
                 {"220 mx\r\n250 mx\r\n250 ok\r\n" + okTail},
                 "",
                 {"EHLO localhost\r\n" + mail + sendTail}});
    // Keywords are matched in upper case, so "auth PLAIN" does not count as an offer and the
    // session goes on without a login.
    c.push_back({"LowerCaseKeywordIsNotFound",
                 "mail.example.com",
                 25,
                 {"220 mx\r\n250-mx\r\n250 auth PLAIN\r\n250 ok\r\n" + okTail},
                 "",
                 {"EHLO localhost\r\n" + mail + sendTail}});
    // CRAM-MD5 is allowed on an unencrypted link to a remote host, where PLAIN and LOGIN are
    // refused, because the password itself is not sent.
    c.push_back({"CramMd5WithoutEncryption",
                 "mail.example.com",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH LOGIN CRAM-MD5\r\n" + cramChallenge +
                  "235 ok\r\n250 ok\r\n" + okTail},
                 "",
                 {"EHLO localhost\r\nAUTH CRAM-MD5\r\n" + cramAnswer + mail + sendTail},
                 "tim"});
    // A refused EHLO is followed by HELO on the same connection. No extensions are known then, so
    // MAIL FROM carries no parameter.
    c.push_back({"HeloFallback",
                 "localhost",
                 25,
                 {"220 mx\r\n502 what\r\n250 hello\r\n250 ok\r\n" + okTail},
                 "",
                 {"EHLO localhost\r\nHELO localhost\r\n" + mail + sendTail}});
    // The refusal of HELO is held back until the mail is to be sent, so it carries the prefix for
    // a mail, yet MAIL FROM itself does not go out.
    c.push_back({"HeloRefusedReportedAtMailFrom",
                 "localhost",
                 25,
                 {"220 mx\r\n502 what\r\n554 not you\r\n221 bye\r\n"},
                 "smtp: could not send email 1: 554 not you",
                 {"EHLO localhost\r\nHELO localhost\r\nQUIT\r\n"}});
    // The client says nothing to a server that refuses it in the greeting, not even QUIT. The
    // lines of a reply are joined by line feeds, with the code once in front.
    c.push_back({"GreetingRefusedMultiLine",
                 "localhost",
                 25,
                 {"554-busy\r\n554 try later\r\n"},
                 "554 busy\ntry later",
                 {""}});
    // The client drops the connection when STARTTLS is refused and does not go on unencrypted. The
    // code starts with 4, so the failure is temporary.
    c.push_back({"StartTlsRefusedWithoutQuit",
                 "mail.example.com",
                 587,
                 {"220 mx\r\n250-mx\r\n250 STARTTLS\r\n454 TLS not available\r\n"},
                 "454 TLS not available",
                 {"EHLO localhost\r\nSTARTTLS\r\n"}});
    // A refusal after the handshake also ends without QUIT, and HELO is not tried here as it is
    // after the first EHLO.
    c.push_back({"SecondEhloRefusedWithoutQuit",
                 "mail.example.com",
                 587,
                 {"220 mx\r\n250-mx\r\n250 STARTTLS\r\n220 go\r\n421 closing\r\n"},
                 "421 closing",
                 {"EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\n"}});
    // The check comes before the AUTH command, so nothing of the login has left the client when it
    // quits.
    c.push_back({"UnencryptedPlainRefused",
                 "mail.example.com",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH PLAIN LOGIN\r\n221 bye\r\n"},
                 "unencrypted connection",
                 {"EHLO localhost\r\nQUIT\r\n"}});
    c.push_back({"UnencryptedLoginRefused",
                 "127.0.0.2",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH LOGIN\r\n221 bye\r\n"},
                 "unencrypted connection",
                 {"EHLO localhost\r\nQUIT\r\n"}});
    // After a refused login the client cancels with "*", reads the reply to that and quits. The
    // error is the first refusal, not the 501. The second number in the reply is plain text to the
    // client.
    c.push_back({"AuthRefusedCancelsAndQuits",
                 "localhost",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH PLAIN\r\n535-5.7.8 bad\r\n535 credentials\r\n"
                  "501 cancelled\r\n221 bye\r\n"},
                 "535 5.7.8 bad\ncredentials",
                 {"EHLO localhost\r\n" + plainLogin + "*\r\nQUIT\r\n"}});
    // PLAIN sends everything with the command, so even an empty challenge is one it has no answer
    // for.
    c.push_back({"PlainChallenged",
                 "localhost",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH PLAIN\r\n334 \r\n501 cancelled\r\n221 bye\r\n"},
                 "unexpected server challenge",
                 {"EHLO localhost\r\n" + plainLogin + "*\r\nQUIT\r\n"}});
    // The first prompt is answered and the second is not recognised. Its decoded text goes into
    // the error, and the password is not sent.
    c.push_back({"LoginOtherChallenge",
                 "localhost",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n334 V2hvPw==\r\n"
                  "501 cancelled\r\n221 bye\r\n"},
                 "smtp: unexpected server challenge: Who?",
                 {"EHLO localhost\r\nAUTH LOGIN\r\n" + user64 + "\r\n*\r\nQUIT\r\n"}});
    // The prompt is compared with its capital letter; here the exchange is cancelled before the
    // user name is sent.
    c.push_back({"LoginChallengeCaseMatters",
                 "localhost",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH LOGIN\r\n334 dXNlcm5hbWU6\r\n501 x\r\n221 bye\r\n"},
                 "smtp: unexpected server challenge: username:",
                 {"EHLO localhost\r\nAUTH LOGIN\r\n*\r\nQUIT\r\n"}});
    // A challenge that cannot be decoded is cancelled like an unexpected one. The position counts
    // within the challenge, after the code and the blank.
    c.push_back({"ChallengeNotBase64",
                 "localhost",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH LOGIN\r\n334 VXNl%%%%\r\n501 x\r\n221 bye\r\n"},
                 "base64: illegal data at input byte 4",
                 {"EHLO localhost\r\nAUTH LOGIN\r\n*\r\nQUIT\r\n"}});
    // The sender is parsed only after the login, so AUTH succeeds and the client quits without
    // sending MAIL FROM. The parser's message stands at the end of the chain.
    c.push_back({"LoginNameWithoutAt",
                 "localhost",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH PLAIN\r\n235 ok\r\n221 bye\r\n"},
                 "smtp: could not send email 1: smtp: invalid address \"user\": mail: missing '@' "
                 "or angle-addr",
                 {"EHLO localhost\r\nAUTH PLAIN AHVzZXIAc2VjcmV0\r\nQUIT\r\n"},
                 "user",
                 "user"});
    // From MAIL FROM on, a refusal gets the prefix for a mail, and the client still quits in an
    // orderly way.
    c.push_back({"MailFromRefused",
                 "localhost",
                 25,
                 {"220 mx\r\n250 mx\r\n550-no\r\n550 such sender\r\n221 bye\r\n"},
                 "smtp: could not send email 1: 550 no\nsuch sender",
                 {"EHLO localhost\r\n" + mail + "QUIT\r\n"}});
    c.push_back({"RcptRefused",
                 "localhost",
                 25,
                 {"220 mx\r\n250 mx\r\n250 ok\r\n550 no such user\r\n221 bye\r\n"},
                 "smtp: could not send email 1: 550 no such user",
                 {"EHLO localhost\r\n" + mail + "RCPT TO:<rcpt@example.com>\r\nQUIT\r\n"}});
    // A 4xx reply to RCPT TO is reported at once, without another try on this connection, and
    // counts as temporary.
    c.push_back({"RcptDeferred",
                 "localhost",
                 25,
                 {"220 mx\r\n250 mx\r\n250 ok\r\n451 4.3.0 try later\r\n221 bye\r\n"},
                 "smtp: could not send email 1: 451 4.3.0 try later",
                 {"EHLO localhost\r\n" + mail + "RCPT TO:<rcpt@example.com>\r\nQUIT\r\n"}});
    // 251 is accepted and 260 is not, so a leading 2 alone is not enough. As the code is not 5xx,
    // the failure is temporary.
    c.push_back({"RcptCodeAbove259",
                 "localhost",
                 25,
                 {"220 mx\r\n250 mx\r\n250 ok\r\n260 odd\r\n221 bye\r\n"},
                 "smtp: could not send email 1: 260 odd",
                 {"EHLO localhost\r\n" + mail + "RCPT TO:<rcpt@example.com>\r\nQUIT\r\n"}});
    c.push_back({"Rcpt251Accepted",
                 "localhost",
                 25,
                 {"220 mx\r\n250 mx\r\n250 ok\r\n251 forwarding\r\n354 go\r\n250 ok\r\n221 x\r\n"},
                 "",
                 {"EHLO localhost\r\n" + mail + sendTail}});
    c.push_back({"DataRefused",
                 "localhost",
                 25,
                 {"220 mx\r\n250 mx\r\n250 ok\r\n250 ok\r\n554 no data\r\n221 bye\r\n"},
                 "smtp: could not send email 1: 554 no data",
                 {"EHLO localhost\r\n" + mail + "RCPT TO:<rcpt@example.com>\r\nDATA\r\nQUIT\r\n"}});
    // The refusal arrives after the message has been sent, so the transcript equals that of a
    // delivery and only the reply decides.
    c.push_back({"MessageRefused",
                 "localhost",
                 25,
                 {"220 mx\r\n250 mx\r\n250 ok\r\n250 ok\r\n354 go\r\n552 too big\r\n221 bye\r\n"},
                 "smtp: could not send email 1: 552 too big",
                 {"EHLO localhost\r\n" + mail + sendTail}});
    // The nine characters cut off are the reply "221 bye" with its line end; a refusal takes its
    // place, and the delivery still counts.
    c.push_back(
        {"QuitOutcomeIgnored",
         "localhost",
         25,
         {"220 mx\r\n250 mx\r\n250 ok\r\n" + okTail.substr(0, okTail.size() - 9) + "500 no\r\n"},
         "",
         {"EHLO localhost\r\n" + mail + sendTail}});
    // Lines that start with a dot get another one: "." becomes ".." and ".." becomes "...". The
    // data lacks a final line end, which is added so that the closing dot stands on its own line.
    c.push_back({"DotStuffedOnTheWire",
                 "localhost",
                 25,
                 {"220 mx\r\n250 mx\r\n250 ok\r\n" + okTail},
                 "",
                 {"EHLO localhost\r\n" + mail +
                  "RCPT TO:<rcpt@example.com>\r\nDATA\r\n..hidden\r\nx\r\n..\r\n...\r\nend\r\n."
                  "\r\nQUIT\r\n"},
                 "user@example.com",
                 "user@example.com",
                 ".hidden\r\nx\r\n.\r\n..\r\nend"});
    // The first script stops after the login, so the reply to MAIL FROM is the end of the stream.
    // The second server no longer offers CRAM-MD5, yet the client uses it again: the choice made
    // on the first connection is kept.
    c.push_back({"DropAtMailFromReconnectsWithSameMechanism",
                 "localhost",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH CRAM-MD5 PLAIN\r\n" + cramChallenge + "235 ok\r\n",
                  "220 mx\r\n250-mx\r\n250 AUTH PLAIN LOGIN\r\n" + cramChallenge +
                      "235 ok\r\n250 ok\r\n" + okTail},
                 "",
                 {"EHLO localhost\r\nAUTH CRAM-MD5\r\n" + cramAnswer + mail,
                  "EHLO localhost\r\nAUTH CRAM-MD5\r\n" + cramAnswer + mail + sendTail},
                 "tim"});
    const std::string dropping = "220 mx\r\n250 mx\r\n";
    // Five scripts are given and four are used: the first connection and three more. The spare one
    // shows that the session sets the limit and not the supply of scripts.
    c.push_back({"DropEveryTimeStopsAfterThreeReconnections",
                 "localhost",
                 25,
                 {dropping, dropping, dropping, dropping, dropping},
                 "smtp: could not send email 1: smtp: connection closed by the server (End of "
                 "file)",
                 {"EHLO localhost\r\n" + mail, "EHLO localhost\r\n" + mail,
                  "EHLO localhost\r\n" + mail, "EHLO localhost\r\n" + mail}});
    // The second server answers with a 554, but the error is still the lost connection. The
    // failure therefore stays temporary, although the last reply was a permanent one.
    c.push_back({"FailedReconnectionReportsTheFirstFailure",
                 "localhost",
                 25,
                 {dropping, "554 go away\r\n"},
                 "smtp: could not send email 1: smtp: connection closed by the server (End of "
                 "file)",
                 {"EHLO localhost\r\n" + mail, ""}});
    // The connection is lost during the login and not while a mail is being sent, so the error has
    // no prefix.
    c.push_back({"ConnectionClosedDuringLogin",
                 "localhost",
                 25,
                 {"220 mx\r\n250-mx\r\n250 AUTH PLAIN\r\n"},
                 "smtp: connection closed by the server (End of file)",
                 {"EHLO localhost\r\n" + plainLogin}});
    // After a line that cannot be parsed the client does not send QUIT. The message quotes the
    // line without its line end.
    c.push_back({"MalformedReply",
                 "localhost",
                 25,
                 {"220 mx\r\n2x0 mx\r\n"},
                 "smtp: malformed reply line \"2x0 mx\"",
                 {"EHLO localhost\r\n"}});
    return c;
}

// The failures that retrying cannot mend: 5xx replies and the client's own
// refusals. Every other failure of the table is temporary.
const std::set<std::string> permanentCases = {
    "HeloRefusedReportedAtMailFrom",
    "GreetingRefusedMultiLine",
    "UnencryptedPlainRefused",
    "UnencryptedLoginRefused",
    "AuthRefusedCancelsAndQuits",
    "PlainChallenged",
    "LoginOtherChallenge",
    "LoginChallengeCaseMatters",
    "ChallengeNotBase64",
    "LoginNameWithoutAt",
    "MailFromRefused",
    "RcptRefused",
    "DataRefused",
    "MessageRefused",
};

class Dialogue : public testing::TestWithParam<Case> {};

TEST_P(Dialogue, TranscriptAndOutcome) {
    const Case& c = GetParam();
    // The RFC example's answer fits one password only, so the user "tim" gets that one; the other
    // cases share "secret".
    Account account{c.host, c.port, c.username,
                    c.username == "tim" ? "tanstaaftanstaaf" : "secret"};
    Envelope envelope{c.from, "rcpt@example.com", c.data};
    // A count far beyond what a dialogue uses, so no operation fails by injection.
    test::fail_count never(1000000);
    Outcome out = runSession(c.scripts, account, envelope, never);
    EXPECT_EQ(out.error.message(), c.error);
    EXPECT_EQ(out.error.ok(), c.error.empty());
    // The table is joined to the set by name, so a renamed case must be renamed there too. For a
    // success the answer must be false, and the set holds no successful case.
    EXPECT_EQ(IsPermanent(out.error), permanentCases.count(c.name) == 1);
    EXPECT_EQ(out.written, c.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dialogue, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

// A server that echoes what the client sent in its error replies: the error
// text keeps the reply but none of the login's secrets, in any form sent.
TEST(Redaction, EchoedCredentialsNeverReachTheErrorText) {
    const std::string user = "user@example.com";
    // The quote, the backslash and the tab are the characters that change when a text is quoted,
    // so the secret appears in two forms.
    const std::string password = "p\"a\\ss\t!";  // quoted, it reads p\"a\\ss\t!
    // The form PLAIN sends: an empty first field, the user and the password, separated by NUL
    // bytes.
    const std::string plain64 = Base64Encode(std::string(1, '\0') + user + '\0' + password);
    const std::string password64 = Base64Encode(password);
    const std::string cram = CramMd5Response(user, password, "<1.2@mx>");
    // The digest is what follows the last blank. The server could repeat it without the encoding,
    // so it has to be hidden on its own.
    const std::string digest = cram.substr(cram.rfind(' ') + 1);
    const std::string cram64 = Base64Encode(cram);
    const std::string greet = "220 mx\r\n250-mx\r\n250 AUTH ";
    const std::string cancelled = "501 cancelled\r\n221 bye\r\n";
    struct {
        const char* name;
        std::string script;
        std::string error;
    } cases[] = {
        {"PlainInitialResponse",
         greet + "PLAIN\r\n535-5.7.8 refused: AUTH PLAIN " + plain64 + "\r\n535 " + plain64 +
             "\r\n" + cancelled,
         "535 5.7.8 refused: AUTH PLAIN [redacted]\n[redacted]"},
        {"LoginAnswers",
         greet + "LOGIN\r\n334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n535 you sent " + user64 +
             " and " + password64 + "\r\n" + cancelled,
         "535 you sent [redacted] and [redacted]"},
        {"CramMd5Response",
         greet + "CRAM-MD5\r\n334 " + Base64Encode("<1.2@mx>") + "\r\n535 " + cram64 +
             " means digest " + digest + "\r\n" + cancelled,
         "535 [redacted] means digest [redacted]"},
        {"PasswordInALaterReply",
         greet + "PLAIN\r\n235 ok\r\n550 no sender with password " + password + "\r\n221 bye\r\n",
         "smtp: could not send email 1: 550 no sender with password [redacted]"},
        {"PasswordInAMalformedLineIsQuoted", greet + "PLAIN\r\n235 ok\r\nx " + password + "\r\n",
         "smtp: could not send email 1: smtp: malformed reply line \"x [redacted]\""},
        {"PasswordInALoginChallenge",
         greet + "LOGIN\r\n334 " + Base64Encode("Password " + password + "?") + "\r\n" + cancelled,
         "smtp: unexpected server challenge: Password [redacted]?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::fail_count never(1000000);
        // The larger read size delivers many bytes at once, so these cases also cover replies that
        // arrive together.
        Outcome out = runSession({c.script}, Account{"localhost", 25, user, password},
                                 Envelope{user, "rcpt@example.com", "x"}, never, 4096);
        // The whole text is compared, which shows both that the secret is gone and that the rest
        // of the reply is kept.
        EXPECT_EQ(out.error.message(), c.error);
    }
}

TEST(Redaction, EverySecretAndItsQuotedForm) {
    // The second secret appears in the text with its quotes escaped. It must be replaced as a
    // whole; replacing the shorter "pw" first would leave the escaped quotes around the mark. Two
    // secrets in a row give two marks.
    EXPECT_EQ(Redact("a pw b \\\"pw\\\" c pwpw", {"pw", "\"pw\""}),
              "a [redacted] b [redacted] c [redacted][redacted]");
    // An empty secret is ignored. Of two overlapping ones the longer is replaced: taking "cd"
    // first would leave "b" and "e" of "bcde" in the text.
    EXPECT_EQ(Redact("abcdef", {"", "cd", "bcde"}), "a[redacted]f");
    EXPECT_EQ(Redact("nothing to hide", {"secret"}), "nothing to hide");
}

// Replies sent before the handshake would otherwise be read as encrypted ones.
TEST(StartTls, DataBeforeTheHandshakeIsRefused) {
    test::fail_count never(1000000);
    // The large read size matters: the reply to STARTTLS and the line after it arrive in one read,
    // so the extra line is already in the client's buffer when the handshake is due.
    Outcome out = runSession({"220 mx\r\n250-mx\r\n250 STARTTLS\r\n220 go\r\n250 injected\r\n"},
                             Account{"mail.example.com", 587, "user@example.com", "secret"},
                             Envelope{"user@example.com", "rcpt@example.com", "x"}, never, 4096);
    EXPECT_EQ(out.error.message(), "smtp: server sent data after its STARTTLS reply");
    // The transcript ends with STARTTLS: no second EHLO, no login and no QUIT.
    EXPECT_EQ(out.written, std::vector<std::string>{"EHLO localhost\r\nSTARTTLS\r\n"});
}

// A failure injected at operation n (connect, TLS, each read and write), for
// n = 0, 1, 2, ... until the whole dialogue succeeds: every failure before the
// final reply is reported, and the client never says more than the successful
// transcript up to that point.
TEST(FaultInjection, EveryStepFailsCleanly) {
    // The script passes through the handshake, a second EHLO and a login with two prompts, so that
    // the count reaches each kind of step.
    const std::string script =
        "220 mx\r\n250-mx\r\n250 STARTTLS\r\n220 go on\r\n250-mx\r\n250-8BITMIME\r\n"
        "250 AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 ok\r\n250 ok\r\n" +
        okTail;
    const std::string full = "EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\nAUTH LOGIN\r\n" +
                             user64 + "\r\n" + secret64 +
                             "\r\nMAIL FROM:<user@example.com> BODY=8BITMIME\r\n" + sendTail;
    Account account{"mail.example.com", 587, "user@example.com", "secret"};
    Envelope envelope{"user@example.com", "rcpt@example.com", "Subject: hi\r\n\r\nbody\r\n"};
    // One code exists only for tests, the other is what a socket reports for a broken connection,
    // so the checks do not depend on a single error value.
    for (error_code injected :
         {error_code(test::error::test_failure), error_code(asio::error::connection_reset)}) {
        bool succeeded = false;
        // The limit only stops the loop if no round ever succeeds; the check after the loop
        // reports that.
        for (size_t n = 0; n < 1000 && !succeeded; ++n) {
            test::fail_count fc(n, injected);
            // The same script is given twice, so a session that reconnects finds a server to talk
            // to.
            Outcome out = runSession({script, script}, account, envelope, fc);
            if (out.error.ok()) {
                // A failing QUIT does not undo a delivery.
                const std::string withoutQuit = full.substr(0, full.size() - 6);
                // The failure hit the write of QUIT, the last six characters. The delivery stands,
                // but the count has not yet passed the whole dialogue, so the loop goes on.
                if (out.written == std::vector<std::string>{withoutQuit}) continue;
                // Set before the check, so that a wrong transcript is reported once and does not
                // repeat for the remaining counts.
                succeeded = true;
                EXPECT_EQ(out.written, std::vector<std::string>{full}) << n;
                continue;
            }
            EXPECT_FALSE(out.error.message().empty()) << n;
            // A broken network step is never taken for a refusal.
            EXPECT_FALSE(IsPermanent(out.error)) << n << ": " << out.error.message();
            for (const std::string& w : out.written) {
                // The comparison covers only the first w.size() characters, so it holds when `w`
                // is a beginning of the full transcript, the empty text included.
                EXPECT_EQ(full.compare(0, w.size(), w), 0) << n << ": " << w;
            }
            // The password goes out only after STARTTLS succeeded.
            if (!out.written.empty() && out.written[0].find(secret64) != std::string::npos) {
                EXPECT_NE(out.written[0].find("STARTTLS"), std::string::npos) << n;
            }
        }
        // Without this check a session that failed on every count would pass, as each round on its
        // own looks like a correct failure.
        EXPECT_TRUE(succeeded) << injected.message();
    }
}

// A dot is doubled only at the start of a line, so "b.c" stays. A bare line feed becomes a full
// line end, a missing one is added before the closing dot, and a text that has one gets no second.
// Empty data still gets a line end before the dot.
TEST(DotStuff, DoublesLeadingDotsAndEnds) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "\r\n.\r\n"},
        {"a\r\n", "a\r\n.\r\n"},
        {"a", "a\r\n.\r\n"},
        {".", "..\r\n.\r\n"},
        {".a\r\n.\r\nb.c\r\n", "..a\r\n..\r\nb.c\r\n.\r\n"},
        {"a\nb", "a\r\nb\r\n.\r\n"},
        {"x\r\n..\r\n", "x\r\n...\r\n.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(DotStuff(c.in), c.out) << c.in;
}

TEST(ReplyLine, Parses) {
    int code = 0;
    bool more = false;
    std::string_view text;
    // `text` points into the line that was passed in. These lines are literals, so it stays valid
    // for the checks.
    ASSERT_TRUE(ParseReplyLine("250-mx.example.com hi", code, more, text));
    EXPECT_EQ(code, 250);
    EXPECT_TRUE(more);
    EXPECT_EQ(text, "mx.example.com hi");
    // A code with nothing after it is a complete last line with an empty text.
    ASSERT_TRUE(ParseReplyLine("221", code, more, text));
    EXPECT_EQ(code, 221);
    EXPECT_FALSE(more);
    EXPECT_EQ(text, "");
    // The code is exactly three digits, and only a blank, a hyphen or the end of the line may
    // follow, which rules out "250x" and "2500 ok".
    for (const char* bad : {"", "25", "25x ok", "250x", "2500 ok"}) {
        EXPECT_FALSE(ParseReplyLine(bad, code, more, text)) << bad;
    }
    // The code is padded to three digits, and no line feed follows the last line.
    EXPECT_EQ(FormatServerReply(ServerReply{7, {"a", "b"}}), "007 a\nb");
}

TEST(ClientName, HostNamesAndAddressLiteralsOnly) {
    const std::string name =
        "should be a host name, such as mail.example.com, or an address "
        "literal, such as [192.0.2.1]";
    const std::string bare =
        "should be an address literal, in brackets: [192.0.2.1] or [IPv6:2001:db8::1]";
    const std::string label63(63, 'a');
    const std::string longest =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253 bytes
    struct NameCase {
        std::string in;
        std::string fault;  // "": accepted
    } cases[] = {
        {"mail.example.com", ""},
        {"web-1.example.co.uk", ""},
        {"localhost", ""},
        {"MX1.Example.COM", ""},
        {"1.example.com", ""},
        {label63 + ".example.com", ""},
        {longest, ""},
        {"[192.0.2.1]", ""},
        {"[IPv6:2001:db8::1]", ""},
        {"[ipv6:::1]", ""},
        {"", name},
        {"mail.example.com.", name},
        {".example.com", name},
        {"mail..example.com", name},
        {"-mail.example.com", name},
        {"mail-.example.com", name},
        {"mail_1.example.com", name},
        {"mail example.com", name},
        {"mail.example.com\r\nRSET", name},
        {"m\xC3\xA4il.example.com", name},
        {label63 + "a.example.com", name},
        {longest + "a", name},
        {"example.123", name},
        {"[2001:db8::1]", name},
        {"[IPv6:192.0.2.1]", name},
        {"[192.0.2.256]", name},
        {"[mail.example.com]", name},
        {"[]", name},
        {"192.0.2.1", bare},
        {"2001:db8::1", bare},
    };
    for (const auto& c : cases) EXPECT_EQ(ClientNameFault(c.in), c.fault) << c.in;
}

// Several recipients in one transaction: each one's RCPT, the message once to those that
// took it, and the recipients refused for good told apart from a failure of the mail.
TEST(Recipients, OneTransactionForAll) {
    const std::string head = "EHLO localhost\r\nMAIL FROM:<user@example.com>\r\n";
    const std::string rcpts = "RCPT TO:<a@example.com>\r\nRCPT TO:<b@example.com>\r\n";
    const std::string data = "DATA\r\nSubject: hi\r\n\r\nbody\r\n.\r\nQUIT\r\n";
    struct Row {
        const char* name;
        std::string replies;  // after the greeting, EHLO and MAIL FROM
        std::string error;
        std::string written;
        std::vector<std::string> refused;
    } rows[] = {
        {"BothTaken",
         "250 a\r\n250 b\r\n354 go\r\n250 ok\r\n221 bye\r\n",
         "",
         head + rcpts + data,
         {}},
        {"OneRefusedForGood",
         "250 a\r\n550 no such user\r\n354 go\r\n250 ok\r\n221 bye\r\n",
         "",
         head + rcpts + data,
         {"b@example.com"}},
        {"BothRefused",
         "550 no a\r\n550 no b\r\n221 bye\r\n",
         "smtp: could not send email 1: 550 no b",
         head + rcpts + "QUIT\r\n",
         {}},
        // Refused for a while: the whole mail waits for another attempt, no one gets it now.
        {"OneDeferred",
         "451 later\r\n221 bye\r\n",
         "smtp: could not send email 1: 451 later",
         head + "RCPT TO:<a@example.com>\r\nQUIT\r\n",
         {}},
        {"DeferredAfterTaken",
         "250 a\r\n452 full\r\n221 bye\r\n",
         "smtp: could not send email 1: 452 full",
         head + rcpts + "QUIT\r\n",
         {}},
    };
    for (const Row& c : rows) {
        asio::io_context io;
        test::fail_count fc(1000);
        FakeDialer dialer(io, fc, {"220 mx\r\n250 mx\r\n250 ok\r\n" + c.replies});
        base::Error error;
        std::vector<Refusal> refused;
        auto run = [&]() -> asio::awaitable<void> {
            Session<FakeDialer> session(dialer, Account{"localhost", 25, "", ""}, Limits{});
            // A named envelope: GCC 12 destroys a temporary argument of an awaited coroutine
            // twice.
            Envelope envelope{"user@example.com", "a@example.com, b@example.com",
                              "Subject: hi\r\n\r\nbody"};
            error = co_await session.Run(std::move(envelope));
            refused = session.Refused();
        };
        asio::co_spawn(io, run(), asio::detached);
        io.run();
        EXPECT_EQ(error ? error.message() : "", c.error) << c.name;
        EXPECT_EQ(dialer.written(), std::vector<std::string>{c.written}) << c.name;
        std::vector<std::string> recipients;
        for (const Refusal& r : refused) recipients.push_back(r.recipient);
        EXPECT_EQ(recipients, c.refused) << c.name;
        if (!refused.empty()) {
            EXPECT_EQ(refused[0].reason, "550 no such user") << c.name;
        }
    }
}

TEST(AddressList, SplitsOnlyBetweenAddresses) {
    struct Row {
        const char* text;
        std::vector<std::string> specs;  // empty: refused
    } rows[] = {
        {"a@example.com", {"a@example.com"}},
        {"a@example.com, b@example.com", {"a@example.com", "b@example.com"}},
        {"\"Doe, Jane\" <j@example.com>", {"j@example.com"}},
        {"j@example.com (Doe, Jane), k@example.com", {"j@example.com", "k@example.com"}},
        {"a@example.com,", {}},
        {"a@example.com, b", {}},
    };
    for (const Row& c : rows) {
        base::Result<std::vector<Address>> parsed = ParseAddressList(c.text);
        std::vector<std::string> specs;
        if (parsed.ok()) {
            for (const Address& a : *parsed) specs.push_back(a.spec);
        }
        EXPECT_EQ(specs, c.specs) << c.text;
    }
}

}  // namespace
}  // namespace mail
