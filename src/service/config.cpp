// The configuration loader: one read of the TOML file, decoding into Config, and the checks.
#include "service/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/quote.h"
#include "captcha/audio.h"
#include "captcha/image.h"
#include "captcha/store.h"
#include "mail/smtp.h"
#include "puzzle/puzzle.h"
#include "rspamd/client.h"
#include "service/config_toml.h"
#include "service/contact_mail.h"
#include "service/contact_request.h"

namespace contactd {

Config Conf;

namespace {

enum class FieldKind { text, integer, duration, boolean };

struct Field {
    std::string_view key;
    std::string Config::*text = nullptr;
    int64_t Config::*integer = nullptr;
    bool Config::*boolean = nullptr;
    FieldKind kind = FieldKind::text;
    bool emptyRefused = false;  // a text whose absence means something: "" is refused
};

// A text the checks judge in full, the empty text included.
Field textField(std::string_view key, std::string Config::*member) {
    return {.key = key, .text = member, .kind = FieldKind::text};
}
// A text whose absence has a meaning of its own ("no honeypot", "the memory store"): written
// empty it is refused, as a template that left a value out would otherwise pass for that.
Field optionalText(std::string_view key, std::string Config::*member) {
    return {.key = key, .text = member, .kind = FieldKind::text, .emptyRefused = true};
}
Field integerField(std::string_view key, int64_t Config::*member, FieldKind kind) {
    return {.key = key, .integer = member, .kind = kind};
}
Field booleanField(std::string_view key, bool Config::*member) {
    return {.key = key, .boolean = member, .kind = FieldKind::boolean};
}

// Record order: decoding stops at the first wrong value in this order.
const Field fields[] = {
    textField("bind_host", &Config::BindHost),
    integerField("bind_port", &Config::BindPort, FieldKind::integer),
    textField("smtp_host", &Config::SMTPHost),
    integerField("smtp_port", &Config::SMTPPort, FieldKind::integer),
    textField("smtp_username", &Config::SMTPUsername),
    textField("smtp_password", &Config::SMTPPassword),
    textField("smtp_receiver", &Config::SMTPReceiver),
    textField("captcha_directory", &Config::CaptchaDirectory),
    integerField("captcha_length", &Config::CaptchaLength, FieldKind::integer),
    integerField("captcha_width", &Config::CaptchaWidth, FieldKind::integer),
    integerField("captcha_height", &Config::CaptchaHeight, FieldKind::integer),
    integerField("captcha_expiration", &Config::CaptchaExpiration, FieldKind::duration),
    optionalText("captcha_store", &Config::CaptchaStore),
    optionalText("captcha_store_ca_file", &Config::CaptchaStoreCaFile),
    optionalText("captcha_store_cert_file", &Config::CaptchaStoreCertFile),
    optionalText("captcha_store_key_file", &Config::CaptchaStoreKeyFile),
    optionalText("captcha_store_sentinel_password", &Config::CaptchaStoreSentinelPassword),
    integerField("captcha_max_live", &Config::CaptchaMaxLive, FieldKind::integer),
    booleanField("reply_to_visitor", &Config::ReplyToVisitor),
    textField("site_name", &Config::SiteName),
    optionalText("honeypot_field", &Config::HoneypotField),
    integerField("min_fill_time", &Config::MinFillTime, FieldKind::duration),
    booleanField("captcha_audio", &Config::CaptchaAudio),
    textField("captcha_audio_language", &Config::CaptchaAudioLanguage),
    integerField("captcha_proof_of_work", &Config::CaptchaProofOfWork, FieldKind::integer),
    integerField("captcha_proof_of_work_max", &Config::CaptchaProofOfWorkMax, FieldKind::integer),
    booleanField("captcha_picture", &Config::CaptchaPicture),
    textField("metrics_address", &Config::MetricsAddress),
    booleanField("captcha_directory_sweep", &Config::CaptchaDirectorySweep),
    optionalText("mail_queue_directory", &Config::MailQueueDirectory),
    integerField("mail_queue_retry", &Config::MailQueueRetry, FieldKind::duration),
    integerField("mail_queue_lifetime", &Config::MailQueueLifetime, FieldKind::duration),
    integerField("mail_queue_max", &Config::MailQueueMax, FieldKind::integer),
    integerField("mail_queue_first_attempt", &Config::MailQueueFirstAttempt, FieldKind::duration),
    integerField("shutdown_timeout", &Config::ShutdownTimeout, FieldKind::duration),
    optionalText("smtp_sender", &Config::SMTPSender),
    optionalText("smtp_helo_name", &Config::SMTPHeloName),
    booleanField("mail_message_id", &Config::MailMessageId),
    optionalText("rspamd_url", &Config::RspamdUrl),
    optionalText("rspamd_password", &Config::RspamdPassword),
    integerField("rspamd_timeout", &Config::RspamdTimeout, FieldKind::duration),
    optionalText("client_address_header", &Config::ClientAddressHeader),
};

std::string_view typeName(FieldKind kind) {
    switch (kind) {
        case FieldKind::text:
            return "string";
        case FieldKind::integer:
            return "int64";
        case FieldKind::duration:
            return "duration";
        case FieldKind::boolean:
            return "bool";
    }
    return "";
}

std::string upper(std::string_view key) {
    std::string out(key);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The keys the file gave, as `fields` names them: some keys tell a value written
// empty from one left out.
using GivenKeys = std::vector<std::string_view>;

bool isGiven(const GivenKeys& given, std::string_view key) {
    return std::find(given.begin(), given.end(), key) != given.end();
}

// Decodes `text` into `into`, field by field in record order, and lists the keys
// found in `given`; the first wrong value ends decoding with the fields before it set.
base::Error decode(std::string_view text, Config& into, GivenKeys& given) {
    base::Result<toml::table> parsed = ParseToml(text);
    if (!parsed.ok()) return parsed.error();
    const toml::table& root = *parsed;
    for (const Field& field : fields) {
        auto entry = root.find(field.key);
        if (entry == root.end()) entry = root.find(upper(field.key));
        if (entry == root.end()) continue;
        given.push_back(field.key);
        const toml::key& key = entry->first;
        const toml::node& node = entry->second;
        auto wrong = [&] { return WrongValue(key, node, typeName(field.kind)); };
        switch (field.kind) {
            case FieldKind::text:
                if (!node.is_string()) return base::Error::Of(wrong());
                into.*field.text = node.as_string()->get();
                break;
            case FieldKind::integer:
                if (!node.is_integer()) return base::Error::Of(wrong());
                into.*field.integer = node.as_integer()->get();
                break;
            case FieldKind::duration:
                if (node.is_integer()) {
                    into.*field.integer = node.as_integer()->get();
                } else if (node.is_string()) {
                    auto d = base::ParseDuration(node.as_string()->get());
                    if (!d.ok()) return base::Error::Of(wrong() + ". " + d.error().message());
                    into.*field.integer = d->count();
                } else {
                    return base::Error::Of(wrong());
                }
                break;
            case FieldKind::boolean:
                if (!node.is_boolean()) return base::Error::Of(wrong());
                into.*field.boolean = node.as_boolean()->get();
                break;
        }
    }
    return {};
}

bool isPort(int64_t port) { return port >= 1 && port <= 65535; }

// A visitor waits for the content check: a minute is far beyond any scanner's normal time.
constexpr int64_t maxRspamdTimeout = 60000000000;

// Why `name` cannot end the mail's subject, or nothing: it must fit on the
// subject's one line.
std::string_view siteNameFault(std::string_view name) {
    constexpr size_t maxSiteNameLen = 200;
    if (name.empty()) return "should not be empty";
    if (name.size() > maxSiteNameLen) return "should be at most 200 bytes";
    for (unsigned char ch : name) {
        if (ch < 0x20 || ch == 0x7f) return "should be one line without control characters";
    }
    char32_t rune;
    for (size_t i = 0; i < name.size();) {
        const int len = base::DecodeUtf8(name.substr(i), rune);
        if (len == 0) return "should be valid UTF-8";
        i += static_cast<size_t>(len);
    }
    return {};
}

// Why `name` cannot be the honeypot member, or nothing. Kept to ASCII so that
// it matches regardless of case exactly as the form's own members do; one of
// those members would turn every message into spam.
std::string_view honeypotFieldFault(std::string_view name, bool proofOfWork) {
    constexpr size_t maxHoneypotLen = 64;
    if (name.empty()) return {};  // absent: no honeypot
    if (name.size() > maxHoneypotLen) return "should be at most 64 characters";
    for (char ch : name) {
        const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                             (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!allowed) return "should be ASCII letters, digits, '_' or '-'";
    }
    if (IsContactRequestKey(name, proofOfWork))
        return "should not be one of the form's own members";
    return {};
}

// True when listening on `a` also takes address `b` (on one port): the same text, the IPv6
// wildcard (which Linux lets take IPv4 too), or the IPv4 wildcard for an IPv4 address.
bool covers(std::string_view a, std::string_view b) {
    return a == b || a == "::" || (a == "0.0.0.0" && base::IsIpv4Address(b));
}

// The metrics listener on the service's own port and address, or on a wildcard that covers
// the other: one of the two could never listen.
bool sharesBindPort(const base::HostPort& metrics, const Config& c) {
    return metrics.port == c.BindPort &&
           (covers(metrics.host, c.BindHost) || covers(c.BindHost, metrics.host));
}

// The same path, compared lexically (nothing is looked up at load).
bool sameDirectory(const std::string& a, const std::string& b) {
    auto normal = [](const std::string& path) {
        std::string text = std::filesystem::path(path).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    return normal(a) == normal(b);
}

// The most difficulty a configuration may ask for: the expected Argon2id evaluations of one
// message. A browser takes about 10 ms for one (a phone several times that), so 100000 is
// some 17 minutes of a desktop's work, past what any visitor waits, while ceilings of a few
// thousand evaluations (tens of seconds at a peak) keep ample room below it.
constexpr int64_t maxConfiguredDifficulty = 100000;
static_assert(static_cast<uint64_t>(maxConfiguredDifficulty) <= puzzle::maxDifficulty);

// The proof of work's keys: a difficulty a visitor can still pay, a ceiling only above a
// floor, and no picture only where the proof of work stands in for it.
template <typename Bad>
void checkProofOfWork(const Config& c, const Bad& bad) {
    const std::string most = std::to_string(maxConfiguredDifficulty);
    if (c.CaptchaProofOfWork < 0 || c.CaptchaProofOfWork > maxConfiguredDifficulty) {
        bad("captcha_proof_of_work", "should be 0 (off) or a positive integer of at most " + most);
    }
    if (c.CaptchaProofOfWorkMax != 0) {
        if (c.CaptchaProofOfWork == 0) {
            bad("captcha_proof_of_work_max", "needs captcha_proof_of_work");
        } else if (c.CaptchaProofOfWorkMax < c.CaptchaProofOfWork) {
            bad("captcha_proof_of_work_max", "should be at least captcha_proof_of_work");
        } else if (c.CaptchaProofOfWorkMax > maxConfiguredDifficulty) {
            bad("captcha_proof_of_work_max", "should be at most " + most);
        }
    }
    if (!c.CaptchaPicture && c.CaptchaProofOfWork == 0) {
        bad("captcha_picture", "false needs captcha_proof_of_work");
    }
    if (!c.CaptchaPicture && c.CaptchaAudio) {
        bad("captcha_audio", "needs captcha_picture (the digits it speaks)");
    }
}

// captcha_store and the keys that go with it, parsed once into c.CaptchaStoreChoice
// for the store's factory.
// The reasons never quote the URL: it may hold the Redis password.
template <class Bad>
void checkStore(Config& c, const Bad& bad) {
    base::Result<store::Choice> choice = store::ParseChoice(c.CaptchaStore);
    if (!choice.ok()) {
        bad("captcha_store", choice.error().message());
        return;
    }
    c.CaptchaStoreChoice = std::move(*choice);
    c.CaptchaStoreChoice.keys = {.caFile = c.CaptchaStoreCaFile,
                                 .certFile = c.CaptchaStoreCertFile,
                                 .keyFile = c.CaptchaStoreKeyFile,
                                 .sentinelPassword = c.CaptchaStoreSentinelPassword};
    if (c.CaptchaStoreChoice.kind == store::Choice::Kind::redis && c.CaptchaExpiration <= 0) {
        // Redis cannot keep a key for no time: every captcha would vanish before its picture.
        bad("captcha_store", "a Redis store needs a positive captcha_expiration");
    }
    for (const store::KeyFault& fault : store::RedisKeyFaults(c.CaptchaStoreChoice)) {
        bad(fault.key, fault.reason);
    }
}

// The shortest value the service's own durations take: none of them means anything below a
// millisecond (a timer between retries, a wait for a mail server, a visitor's typing), and
// such a value is nearly always an integer, which is read as nanoseconds, meant as seconds.
constexpr std::chrono::milliseconds minDuration{1};

// The reason a duration of the service's own keys is refused, or nothing: `zero` tells whether
// 0 has a meaning of its own (off, or at once); a negative value is the caller's to judge.
std::string shortDurationFault(int64_t nanoseconds, bool zero) {
    if (nanoseconds <= 0 || nanoseconds >= std::chrono::nanoseconds(minDuration).count()) return {};
    return std::string(zero ? "should be 0 or at least " : "should be at least ") +
           base::DurationWords(minDuration) +
           ": an integer is read as nanoseconds, so write a unit, such as \"10s\"";
}

// Durations of the service's own keys past their signs: never shorter than anything can mean,
// and a visitor's wait no longer than it can last.
template <class Bad>
void checkDurationBounds(const Config& c, const Bad& bad) {
    const struct {
        std::string_view key;
        int64_t value;
        bool zero;
    } own[] = {{"min_fill_time", c.MinFillTime, true},
               {"mail_queue_retry", c.MailQueueRetry, false},
               {"mail_queue_lifetime", c.MailQueueLifetime, false},
               {"mail_queue_first_attempt", c.MailQueueFirstAttempt, false},
               {"shutdown_timeout", c.ShutdownTimeout, true},
               {"rspamd_timeout", c.RspamdTimeout, false}};
    for (const auto& d : own) {
        if (std::string reason = shortDurationFault(d.value, d.zero); !reason.empty()) {
            bad(d.key, reason);
        }
    }
    // The first attempt is one mail exchange, which ends by the exchange's own limit: a longer
    // wait would never happen.
    const std::chrono::nanoseconds exchange = mail::Limits{}.exchange;
    if (c.MailQueueFirstAttempt > exchange.count()) {
        bad("mail_queue_first_attempt",
            "should be at most " + base::DurationWords(exchange) +
                ", the longest a whole mail exchange may take: the visitor never waits longer");
    }
    // An answer must come after min_fill_time and before its captcha expires: with no time
    // between the two, every message would be dropped as spam.
    if (c.MinFillTime > 0 && c.CaptchaExpiration > 0 && c.MinFillTime >= c.CaptchaExpiration) {
        bad("min_fill_time",
            "should be shorter than captcha_expiration, or no answer comes in time");
    }
}

// Texts whose absence means something, written empty: refused rather than read as absent.
template <class Bad>
void checkEmptyTexts(const Config& c, const GivenKeys& given, const Bad& bad) {
    for (const Field& field : fields) {
        if (field.emptyRefused && isGiven(given, field.key) && (c.*field.text).empty()) {
            bad(field.key, "should not be written empty: leave the key out instead");
        }
    }
}

// The content check's keys; rspamd_url parsed once into c.RspamdEndpoint. The reasons
// never quote the password. A key written empty is refused by checkEmptyTexts alone.
template <class Bad>
void checkContentFilter(Config& c, const Bad& bad) {
    if (!c.RspamdUrl.empty()) {
        base::Result<base::HostPort> endpoint = rspamd::ParseUrl(c.RspamdUrl);
        if (endpoint.ok()) {
            c.RspamdEndpoint = std::move(*endpoint);
        } else {
            bad("rspamd_url", endpoint.error().message());
        }
    }
    for (unsigned char ch : c.RspamdPassword) {
        if (ch < 0x20 || ch == 0x7f) {
            bad("rspamd_password", "should be one line without control characters");
            break;
        }
    }
    if (c.RspamdTimeout <= 0 || c.RspamdTimeout > maxRspamdTimeout) {
        bad("rspamd_timeout", "should be a positive duration of at most " +
                                  base::DurationWords(std::chrono::nanoseconds(maxRspamdTimeout)));
    }
    if (!c.ClientAddressHeader.empty()) {
        const bool token =
            c.ClientAddressHeader.size() <= 64 &&
            std::all_of(c.ClientAddressHeader.begin(), c.ClientAddressHeader.end(), [](char ch) {
                return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
            });
        if (!token) {
            bad("client_address_header",
                "should be a header name of at most 64 ASCII letters, digits, '-' or '_'");
        }
    }
}

std::vector<std::string> check(Config& c, const GivenKeys& given, std::string_view path) {
    std::string where = " in config file " + base::Quote(path);
    std::vector<std::string> lines;
    auto bad = [&](std::string_view key, std::string_view reason) {
        lines.push_back("ERROR: bad value for '" + std::string(key) + "'" + where + ": " +
                        std::string(reason) + "\n");
    };
    auto missing = [&](std::string_view key) {
        lines.push_back("ERROR: missing value for '" + std::string(key) + "'" + where + "\n");
    };

    if (!base::IsIpAddress(c.BindHost)) bad("bind_host", "should be a valid IP address");
    if (!isPort(c.BindPort)) bad("bind_port", "should be an integer in 1-65535");
    if (c.SMTPHost.empty()) missing("smtp_host");
    if (!isPort(c.SMTPPort)) bad("smtp_port", "should be an integer in 1-65535");
    if (c.SMTPUsername.empty()) missing("smtp_username");
    if (c.SMTPPassword.empty()) missing("smtp_password");
    if (c.SMTPReceiver.empty()) missing("smtp_receiver");
    if (c.CaptchaDirectory.empty()) missing("captcha_directory");
    if (c.CaptchaLength == 0) missing("captcha_length");
    if (c.CaptchaWidth == 0) missing("captcha_width");
    if (c.CaptchaHeight == 0) missing("captcha_height");

    // Sizes the engine cannot work with would fail every request; refuse them here.
    constexpr std::string_view notPositive = "should be a positive integer";
    if (c.CaptchaLength < 0) bad("captcha_length", notPositive);
    if (c.CaptchaWidth < 0) bad("captcha_width", notPositive);
    if (c.CaptchaHeight < 0) bad("captcha_height", notPositive);
    if (c.CaptchaWidth > 0 && c.CaptchaHeight > 0 &&
        captcha::ExceedsMaxPixels(c.CaptchaWidth, c.CaptchaHeight)) {
        bad(c.CaptchaWidth >= c.CaptchaHeight ? "captcha_width" : "captcha_height",
            "too large to draw: a picture has at most " + std::to_string(captcha::maxPixels) +
                " pixels");
    } else if (c.CaptchaLength > 0 && c.CaptchaWidth > 0 && c.CaptchaHeight > 0) {
        std::string reason = "too small to draw " + std::to_string(c.CaptchaLength) +
                             (c.CaptchaLength == 1 ? " digit" : " digits");
        switch (captcha::UndrawableDimension(c.CaptchaLength, c.CaptchaWidth, c.CaptchaHeight)) {
            case captcha::Dimension::width:
                bad("captcha_width", reason);
                break;
            case captcha::Dimension::height:
                bad("captcha_height", reason);
                break;
            case captcha::Dimension::none:
                break;
        }
    }
    checkStore(c, bad);
    if (c.CaptchaMaxLive < 0) bad("captcha_max_live", "should be 0 (no cap) or a positive integer");
    if (std::string_view reason = siteNameFault(c.SiteName); !reason.empty()) {
        bad("site_name", reason);
    }
    if (std::string_view reason = honeypotFieldFault(c.HoneypotField, c.CaptchaProofOfWork > 0);
        !reason.empty()) {
        bad("honeypot_field", reason);
    }
    if (c.MinFillTime < 0) bad("min_fill_time", "should be 0 (off) or a positive duration");
    // Checked whether or not audio is on, so that turning it on later cannot fail.
    if (!captcha::HasVoice(c.CaptchaAudioLanguage)) {
        std::string codes;
        for (std::string_view code : captcha::VoiceLanguages()) {
            codes += codes.empty() ? "" : ", ";
            codes += code;
        }
        bad("captcha_audio_language", "should be one of " + codes);
    }
    if (c.CaptchaAudio && c.CaptchaLength > captcha::maxAudioDigits) {
        bad("captcha_audio",
            "needs a captcha_length of at most " + std::to_string(captcha::maxAudioDigits));
    }
    checkProofOfWork(c, bad);
    // Left out, the key means no listener; written empty, it is as malformed as any other.
    if (isGiven(given, "metrics_address")) {
        std::optional<base::HostPort> metrics = base::ParseHostPort(c.MetricsAddress);
        if (!metrics) {
            bad("metrics_address",
                "should be an IP address and a port, such as \"127.0.0.1:9464\" or "
                "\"[::1]:9464\"");
        } else if (sharesBindPort(*metrics, c)) {
            bad("metrics_address", "should not use the port of bind_host and bind_port");
        } else {
            c.MetricsEndpoint = std::move(*metrics);
        }
    }
    if (!c.MailQueueDirectory.empty() && !c.CaptchaDirectory.empty() &&
        sameDirectory(c.MailQueueDirectory, c.CaptchaDirectory)) {
        // The front server publishes the captcha directory: messages must not lie there.
        bad("mail_queue_directory", "should not be the captcha directory");
    }
    // Checked whether or not a queue is configured, so that setting
    // mail_queue_directory later cannot bring an old mistake to light.
    constexpr std::string_view notPositiveDuration = "should be a positive duration";
    if (c.MailQueueRetry <= 0) bad("mail_queue_retry", notPositiveDuration);
    if (c.MailQueueLifetime <= 0) bad("mail_queue_lifetime", notPositiveDuration);
    if (c.MailQueueMax <= 0) bad("mail_queue_max", notPositive);
    if (c.MailQueueFirstAttempt <= 0) bad("mail_queue_first_attempt", notPositiveDuration);
    if (c.ShutdownTimeout < 0) bad("shutdown_timeout", "should be 0 or a positive duration");
    checkDurationBounds(c, bad);
    if (std::string reason = SenderFault(c.SMTPSender); !reason.empty()) bad("smtp_sender", reason);
    if (!c.SMTPHeloName.empty()) {
        if (std::string reason = mail::ClientNameFault(c.SMTPHeloName); !reason.empty()) {
            bad("smtp_helo_name", reason);
        }
    }
    checkEmptyTexts(c, given, bad);
    checkContentFilter(c, bad);
    return lines;
}

// Opens and reads the file once; the text, or the line to print.
base::Error readOnce(const std::string& path, std::string& text) {
    // A path cut short by a NUL byte would name another file.
    int fd = -1;
    int err = EINVAL;
    if (path.find('\0') == std::string::npos) {
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        err = errno;
    }
    if (fd < 0) {
        return base::Error::Of("ERROR: cannot open config file " + base::Quote(path) + ": " +
                               base::SystemError(err) + "\n");
    }
    text.resize(maxConfigBytes);
    ssize_t n;
    do {
        n = ::read(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    err = errno;
    ::close(fd);
    if (n <= 0) {
        return base::Error::Of("ERROR: cannot read config file " + base::Quote(path) + ": " +
                               (n == 0 ? std::string("EOF") : base::SystemError(err)) + "\n");
    }
    text.resize(static_cast<size_t>(n));
    return {};
}

}  // namespace

std::vector<std::string> ParseText(std::string_view text, std::string_view path, Config& into) {
    GivenKeys given;
    if (base::Error err = decode(text, into, given)) {
        return {"ERROR: cannot load toml config from file " + base::Quote(path) + ": " +
                err.message() + "\n"};
    }
    return check(into, given, path);
}

bool ParseFile(const std::string& path) {
    std::string text;
    if (base::Error err = readOnce(path, text)) {
        base::WriteStderr(err.message());
        return false;
    }
    std::vector<std::string> lines = ParseText(text, path, Conf);
    for (const std::string& line : lines) base::WriteStderr(line);
    return lines.empty();
}

std::vector<ConfigKey> ConfigKeys() {
    const Config preset;
    std::vector<ConfigKey> keys;
    for (const Field& field : fields) {
        ConfigKey key{field.key, typeName(field.kind), {}, field.emptyRefused};
        if (field.text) key.preset = preset.*field.text;
        if (field.integer) key.preset = std::to_string(preset.*field.integer);
        if (field.boolean) key.preset = preset.*field.boolean ? "true" : "false";
        keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace contactd
