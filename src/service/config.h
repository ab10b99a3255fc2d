// The service's configuration: one TOML file read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace contactd {

// The name of the array of tables that adds forms, each [[contact_form]] one form.
inline constexpr std::string_view contactFormTables = "contact_form";

// One [[contact_form]] table of the file: a form of its own. What it leaves out takes the
// top-level value; nothing here is taken from a request.
struct ContactFormTable {
    std::optional<std::string> Path;
    std::optional<std::vector<std::string>> SMTPReceiver;  // one address is a list of one
    std::optional<std::string> SiteName;
    std::optional<bool> ReplyToVisitor;
    std::optional<std::string> HoneypotField;
    std::optional<int64_t> MinFillTime;  // nanoseconds
};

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
    // The [[contact_form]] tables, in the file's order; none: the top-level form alone.
    std::vector<ContactFormTable> ContactForms;
};

// The process-wide configuration: presets until ParseFile loads the file;
// read-only once the listener opens.
extern Config Conf;

// The most the loader reads of a configuration file; the rest is never seen.
inline constexpr size_t maxConfigBytes = 10000;

// The keys the file gave, as the field table names them: some keys tell a value written
// empty from one left out.
using GivenKeys = std::vector<std::string_view>;

// A mistake in a [[contact_form]] table, found while decoding: the key as the messages name
// it ("contact_form[2].path"), and whether it is missing or why its value is wrong.
struct TableFault {
    std::string key;
    std::string reason;  // "": the key is missing
};

// What decoding found besides the values: the keys given and the tables' mistakes.
struct Decoded {
    GivenKeys given;
    // Texts whose absence means something ("no honeypot"), written empty: refused rather than
    // read as left out.
    std::vector<std::string_view> writtenEmpty;
    std::vector<TableFault> tableFaults;
};

// Decodes `text` into `into`, field by field in record order, then the [[contact_form]]
// tables. A TOML syntax error or a top-level value of the wrong kind ends decoding with the
// fields before it set, and is the error; the tables' mistakes are collected in `found`.
base::Error DecodeConfig(std::string_view text, Config& into, Decoded& found);

// Opens and reads the file at `path` once, at most maxConfigBytes: the text, or the line to
// print.
base::Error ReadConfigFile(const std::string& path, std::string& text);

// One key of the loader's field table, for tools that check the documents against it: its
// name, its type as the loader's messages name it ("string", "int64", "duration", "bool"),
// its preset as text (a string as it is, a number or duration in decimal, "true" or
// "false"); and whether the key refuses being written empty, its absence meaning something.
// A key of a [[contact_form]] table is named "contact_form.<key>"; its preset is the empty
// one of its type, as it takes the top-level value.
struct ConfigKey {
    std::string_view name;
    std::string_view type;
    std::string preset;
    bool emptyRefused = false;
};
std::vector<ConfigKey> ConfigKeys();

}  // namespace contactd
