// The service's settings, checked and decoded once at start-up, one step for each part,
// from the loaded configuration into what that part takes: typed values, durations as
// std::chrono, nothing left to parse or convert afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "mail/smtp.h"
#include "queue/mail_queue.h"
#include "service/captcha_api.h"
#include "service/config.h"
#include "service/contact_form.h"
#include "service/contact_mail.h"
#include "service/content_check.h"
#include "store/choice.h"

namespace contactd {

// What the service object takes: the parts' own settings.
struct ServiceSettings {
    CaptchaApi::Settings captcha;
    // Each form with its own path, traps and mail; the top-level form first.
    struct Form {
        ContactForm::Settings settings;
        ContactMailer::Settings mail;
    };
    std::vector<Form> forms;
    // The account every mail goes out through.
    mail::Account account;
    mail::Limits limits;

    struct PictureFiles {
        std::string directory;
        std::chrono::nanoseconds lifetime{0};
        int64_t maxLive = 0;  // 0: no cap
        bool sweep = false;
    } pictures;
    // The proof of work's difficulty floor and ceiling; floor 0: no proof of work.
    struct ProofOfWork {
        uint64_t floor = 0;
        uint64_t ceiling = 0;
    } proofOfWork;
    bool observed = false;                               // a metrics listener is configured
    std::optional<ContentCheck::Settings> contentCheck;  // rspamd_url given

    // The routes the metrics tell apart; every other path counts as one.
    std::vector<std::string> EndpointPaths() const;
    // Some form mails more than one receiver.
    bool SeveralRecipients() const;
};

// Where the process listens.
struct ListenerSettings {
    std::string host = "127.0.0.1";  // an IP address
    uint16_t port = 8000;
    std::optional<base::HostPort> metrics;  // nothing: no metrics listener
    std::string metricsName;                // metrics_address as written, for messages
};

// The captcha store and how long it keeps a captcha.
struct StoreSettings {
    store::Choice choice;
    std::chrono::nanoseconds lifetime{0};
};

// Everything the process runs on.
struct Settings {
    ListenerSettings listeners;
    StoreSettings store;
    std::optional<queue::MailQueue::Settings> queue;  // nothing: no mail queue
    std::chrono::nanoseconds shutdownTimeout{0};
    ServiceSettings service;
};

// Checks `config`, decoded from the file at `path` (which only names it in messages), part
// by part, and fills `out` with the settings. The lines to print, in order, each with its
// line break; none when the configuration is loaded.
std::vector<std::string> CheckSettings(const Config& config, const Decoded& found,
                                       std::string_view path, Settings& out);

// The work of ParseFile after the read, without printing: decodes `text` as the contents of
// the file at `path` into `into` and checks the result, the settings into `settings` when
// given. Returns the lines ParseFile prints; none when the configuration is loaded.
std::vector<std::string> ParseText(std::string_view text, std::string_view path, Config& into,
                                   Settings* settings = nullptr);

// Loads and checks the file at `path` into Conf and `settings`. Prints every problem on
// standard error and returns false when the service must not start.
bool ParseFile(const std::string& path, Settings& settings);

// The settings of a configuration built in code (tests, tools) that passes the checks; a
// non-empty metrics_address counts as given.
Settings SettingsOf(const Config& config);

// The mail account and the top-level form's mail of `config`, for tools that compose and
// send contact mails without a service.
mail::Account AccountOf(const Config& config);
ContactMailer::Settings MailSettingsOf(const Config& config);

// The line to print at start when no mail can ever be sent because the sender is
// `smtp_username` and that is not an address (`path` names the file); else "".
std::string SenderWarning(const Config& config, std::string_view path);

}  // namespace contactd
