// The service's configuration: one TOML file read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "store/choice.h"

namespace contactd {

// One field per configuration key, in the order they are decoded and checked.
struct Config {
    std::string BindHost = "127.0.0.1";
    int64_t BindPort = 8000;
    std::string SMTPHost;
    int64_t SMTPPort = 0;
    std::string SMTPUsername;
    std::string SMTPPassword;
    std::string SMTPReceiver;
    std::string CaptchaDirectory;
    int64_t CaptchaLength = 6;
    int64_t CaptchaWidth = 240;
    int64_t CaptchaHeight = 80;
    int64_t CaptchaExpiration = 3600000000000;  // nanoseconds: one hour
    // Optional keys; absent, they leave the service as it is without them.
    std::string CaptchaStore;          // "" or "memory": in memory; "redis://host:port/db": shared
    std::string CaptchaStoreCaFile;    // rediss: the roots to trust; "": the system's
    std::string CaptchaStoreCertFile;  // rediss: the client certificate; "": none
    std::string CaptchaStoreKeyFile;   // rediss: its private key
    std::string CaptchaStoreSentinelPassword;  // the sentinels' own AUTH; "": none
    int64_t CaptchaMaxLive = 0;                // pictures waiting for removal at most; 0: no cap
    bool ReplyToVisitor = false;              // add Reply-To with the visitor's address to the mail
    bool MailMessageId = false;               // give each mail a Message-ID at the sender's domain
    std::string SiteName = "example.com";     // the host name that ends the mail's subject
    std::string HoneypotField;                // "": no honeypot; else a member people leave empty
    int64_t MinFillTime = 0;                  // nanoseconds; 0: no time trap
    bool CaptchaAudio = false;                // offer POST /api/captcha/audio
    std::string CaptchaAudioLanguage = "en";  // ISO 639-1 code of the spoken digits
    int64_t CaptchaProofOfWork = 0;           // difficulty floor (expected evaluations); 0: off
    int64_t CaptchaProofOfWorkMax = 0;        // difficulty ceiling; 0: the floor (no adaptation)
    bool CaptchaPicture = true;  // false (with the proof of work only): no picture, no digits
    std::string MetricsAddress;  // "host:port" of the metrics and health listener; "": none
    bool CaptchaDirectorySweep = false;           // remove stale pictures at start and periodically
    std::string MailQueueDirectory;               // "": no queue; else where undelivered mails wait
    int64_t MailQueueRetry = 60000000000;         // nanoseconds: one minute
    int64_t MailQueueLifetime = 432000000000000;  // nanoseconds: 120 hours
    int64_t MailQueueMax = 10000;                 // mails waiting at most
    int64_t MailQueueFirstAttempt = 10000000000;  // nanoseconds: the visitor's wait, 10 s
    int64_t ShutdownTimeout = 30000000000;        // nanoseconds: 30 seconds
    std::string SMTPSender;    // "": smtp_username sends; else the From header and envelope sender
    std::string SMTPHeloName;  // "": EHLO localhost; else the name or address literal to send
    std::string RspamdUrl;     // "": no content check; else "http://ADDRESS:PORT" of rspamd
    std::string RspamdPassword;          // the scanner's Password header; "": none
    int64_t RspamdTimeout = 3000000000;  // nanoseconds: the longest a check may take
    std::string ClientAddressHeader;     // "": not trusted; else the front server's header
    // Not a key: the store that CaptchaStore names, parsed once by the check.
    store::Choice CaptchaStoreChoice;
    // Not a key: MetricsAddress as the check parsed it; nothing when there is no listener.
    std::optional<base::HostPort> MetricsEndpoint;
    // Not a key: RspamdUrl's address as the check parsed it; nothing without a content check.
    std::optional<base::HostPort> RspamdEndpoint;
};

// The process-wide configuration: presets until ParseFile loads the file;
// read-only once the listener opens.
extern Config Conf;

// The most the loader reads of a configuration file; the rest is never seen.
inline constexpr size_t maxConfigBytes = 10000;

// Loads and checks the file at `path` into Conf. Prints every problem on
// standard error and returns false when the service must not start.
bool ParseFile(const std::string& path);

// The work of ParseFile after the read, without printing: decodes `text` as the
// contents of the file at `path` (which only names it in messages) into `into`
// and checks the result. Returns the lines ParseFile prints, in order, each with
// its line break; none when the configuration is loaded.
std::vector<std::string> ParseText(std::string_view text, std::string_view path, Config& into);

// One key of the loader's field table, for tools that check the documents against it: its
// name, its type as the loader's messages name it ("string", "int64", "duration", "bool"),
// its preset as text (a string as it is, a number or duration in decimal, "true" or
// "false"); and whether the key refuses being written empty, its absence meaning something.
struct ConfigKey {
    std::string_view name;
    std::string_view type;
    std::string preset;
    bool emptyRefused = false;
};
std::vector<ConfigKey> ConfigKeys();

}  // namespace contactd
