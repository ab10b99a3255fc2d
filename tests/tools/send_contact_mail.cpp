// Test tool: sends one contact mail with SMTP settings from the command line,
// printing the failure as the service logs it.
//   send-contact-mail [--reply-timeout-ms N] [--exchange-timeout-ms N] [--helo-name NAME]
//       [--message-id yes] HOST PORT USERNAME PASSWORD RECEIVER NAME EMAIL PHONE COMPANY MESSAGE
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "service/config.h"
#include "service/contact_mail.h"
#include "service/settings.h"

namespace {

// Turns a command line into SMTP settings and one message, sends it and reports the outcome as the
// exit status: 0 when sent, 1 when sending fails, 2 for bad arguments. Leading option pairs are
// consumed first, so the rest can be read by position. The sending coroutine then runs on an
// io_context served by two threads and hands its result back through a status variable that main
// reads once both are done.
constexpr const char* usage =
    "usage: send-contact-mail [--reply-timeout-ms N] [--exchange-timeout-ms N] [--helo-name NAME] "
    "[--message-id yes] HOST PORT USERNAME PASSWORD RECEIVER NAME EMAIL PHONE COMPANY MESSAGE\n";

// Accepts a positive decimal count only: "250" gives 250 ms, while "250ms" stops at the 'm' and
// "0" fails the range test. On failure `out` keeps its earlier value.
bool parseMillis(const std::string& text, std::chrono::steady_clock::duration& out) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value <= 0) return false;
    out = std::chrono::milliseconds(value);
    return true;
}

// `fields` is taken by value so that the coroutine owns it across suspension; `mailer` and
// `status` are plain pointers and must outlive the run. Needs at least five fields.
boost::asio::awaitable<void> run(const contactd::ContactMailer* mailer,
                                 std::vector<std::string> fields, int* status) {
    contactd::ContactMessage message{.name = fields[0],
                                     .email = fields[1],
                                     .phone = fields[2],
                                     .company = fields[3],
                                     .message = fields[4]};
    base::Error err = co_await mailer->sendContactMail(std::move(message));
    if (err) {
        base::WriteStderr("cannot send email: " + err.message() + "\n");
        *status = 1;
    } else {
        *status = 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    mail::Limits limits;
    contactd::Config config;
    while (!args.empty() && args.front().rfind("--", 0) == 0) {
        // An option without a value stays in `args`, so the count check below rejects it.
        if (args.size() < 2) break;
        bool ok = false;
        if (args[0] == "--reply-timeout-ms") ok = parseMillis(args[1], limits.reply);
        if (args[0] == "--exchange-timeout-ms") ok = parseMillis(args[1], limits.exchange);
        if (args[0] == "--helo-name") {
            config.SMTPHeloName = args[1];
            ok = true;
        }
        // The assignment is also the test: any value but "yes" leaves `ok` false and ends in the
        // usage text.
        if (args[0] == "--message-id") ok = config.MailMessageId = args[1] == "yes";
        if (!ok) {
            base::WriteStderr(usage);
            return 2;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 10) {
        base::WriteStderr(usage);
        return 2;
    }
    char* end = nullptr;
    long port = std::strtol(args[1].c_str(), &end, 10);
    // An empty port parses as 0, which the lower bound rejects.
    if (*end != '\0' || port < 1 || port > 65535) {
        base::WriteStderr(usage);
        return 2;
    }
    config.SMTPHost = args[0];
    config.SMTPPort = port;
    config.SMTPUsername = args[2];
    config.SMTPPassword = args[3];
    config.SMTPReceiver = args[4];
    const contactd::ContactMailer mailer(contactd::MailSettingsOf(config),
                                         contactd::AccountOf(config), limits);

    int status = 1;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, run(&mailer, std::vector<std::string>(args.begin() + 5, args.end()), &status),
        [](std::exception_ptr e) {
            // Without the rethrow, an exception from the coroutine would be lost.
            if (e) std::rethrow_exception(e);
        });
    // Two threads, like the service's pool, so the delivery's strand matters here too.
    std::thread helper([&io] { io.run(); });
    io.run();
    // The join must come before `status` is read and before `helper` is destroyed, as destroying a
    // joinable thread terminates the program.
    helper.join();
    return status;
}
