// The checks of the configuration, one step for each part, each returning that part's
// settings: the one place where keys become typed values.
#include "service/settings.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "base/duration.h"
#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "captcha/audio.h"
#include "captcha/image.h"
#include "mail/address.h"
#include "mail/message.h"
#include "puzzle/puzzle.h"
#include "rspamd/client.h"
#include "service/contact_request.h"

namespace contactd {

namespace {

constexpr std::string_view topLevelPath = "/api/contact/send";

// The order the lines of the checks are printed in, whichever part's step finds them: a
// missing key or a wrong value, by key. Keys of the same place keep the order they were
// found in; the keys of the tables come after all of these.
constexpr std::string_view lineOrder[] = {
    "bad bind_host",          "bad bind_port",
    "missing smtp_host",      "bad smtp_port",
    "missing smtp_username",  "missing smtp_password",
    "missing smtp_receiver",  "missing captcha_directory",
    "missing captcha_length", "missing captcha_width",
    "missing captcha_height", "bad captcha_length",
    "bad captcha_width",      "bad captcha_height",
    "bad captcha_store",      "bad captcha_max_live",
    "bad site_name",          "bad honeypot_field",
    "bad min_fill_time",      "bad captcha_audio_language",
    "bad captcha_audio",      "bad captcha_proof_of_work",
    "bad metrics_address",    "bad mail_queue_directory",
    "bad mail_queue_retry",   "bad mail_queue_lifetime",
    "bad mail_queue_max",     "bad mail_queue_first_attempt",
    "bad shutdown_timeout",   "bad smtp_sender",
};

// The keys that go with another and are printed where it is.
std::string_view orderedAs(std::string_view key) {
    if (key.starts_with("captcha_store_")) return "captcha_store";
    if (key == "captcha_proof_of_work_max" || key == "captcha_picture") {
        return "captcha_proof_of_work";
    }
    return key;
}

size_t rankOf(std::string_view kind, std::string_view key) {
    const std::string wanted = std::string(kind) + " " + std::string(orderedAs(key));
    const auto* at = std::find(std::begin(lineOrder), std::end(lineOrder), wanted);
    return static_cast<size_t>(at - std::begin(lineOrder));
}

// Collects the lines of the checks, each naming its key and the file.
class Faults {
  public:
    explicit Faults(std::string_view path) : where_(" in config file " + base::Quote(path)) {}

    // `orderedWith`: the key whose place the line takes, when not its own.
    void Bad(std::string_view key, std::string_view reason, std::string_view orderedWith = {}) {
        const size_t rank = rankOf("bad", orderedWith.empty() ? key : orderedWith);
        lines_.push_back({rank, "ERROR: bad value for '" + std::string(key) + "'" + where_ + ": " +
                                    std::string(reason) + "\n"});
    }
    void Missing(std::string_view key) {
        lines_.push_back({rankOf("missing", key),
                          "ERROR: missing value for '" + std::string(key) + "'" + where_ + "\n"});
    }
    std::vector<std::string> Lines() && {
        std::stable_sort(lines_.begin(), lines_.end(),
                         [](const Line& a, const Line& b) { return a.rank < b.rank; });
        std::vector<std::string> out;
        for (Line& line : lines_) out.push_back(std::move(line.text));
        return out;
    }

  private:
    struct Line {
        size_t rank;
        std::string text;
    };
    const std::string where_;
    std::vector<Line> lines_;
};

bool isGiven(const GivenKeys& given, std::string_view key) {
    return std::find(given.begin(), given.end(), key) != given.end();
}

bool isPort(int64_t port) { return port >= 1 && port <= 65535; }

constexpr std::string_view notPositive = "should be a positive integer";
constexpr std::string_view notPositiveDuration = "should be a positive duration";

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

// bind_host, bind_port and metrics_address. Left out, metrics_address means no listener;
// written empty, it is as malformed as any other.
ListenerSettings checkListeners(const Config& c, const GivenKeys& given, Faults& f) {
    ListenerSettings out;
    if (!base::IsIpAddress(c.BindHost)) f.Bad("bind_host", "should be a valid IP address");
    if (!isPort(c.BindPort)) f.Bad("bind_port", "should be an integer in 1-65535");
    out.host = c.BindHost;
    out.port = isPort(c.BindPort) ? static_cast<uint16_t>(c.BindPort) : 0;
    if (!isGiven(given, "metrics_address")) return out;
    std::optional<base::HostPort> metrics = base::ParseHostPort(c.MetricsAddress);
    if (!metrics) {
        f.Bad("metrics_address",
              "should be an IP address and a port, such as \"127.0.0.1:9464\" or "
              "\"[::1]:9464\"");
    } else if (sharesBindPort(*metrics, c)) {
        f.Bad("metrics_address", "should not use the port of bind_host and bind_port");
    } else {
        out.metrics = std::move(*metrics);
        out.metricsName = c.MetricsAddress;
    }
    return out;
}

// The mail account: server, port and login; the sender is checked with the forms' mail.
mail::Account checkAccount(const Config& c, Faults& f) {
    if (c.SMTPHost.empty()) f.Missing("smtp_host");
    if (!isPort(c.SMTPPort)) f.Bad("smtp_port", "should be an integer in 1-65535");
    if (c.SMTPUsername.empty()) f.Missing("smtp_username");
    if (c.SMTPPassword.empty()) f.Missing("smtp_password");
    return AccountOf(c);
}

// The sizes of the pictures: those the engine cannot work with would fail every request.
void checkPictureSize(const Config& c, Faults& f) {
    if (c.CaptchaLength == 0) f.Missing("captcha_length");
    if (c.CaptchaWidth == 0) f.Missing("captcha_width");
    if (c.CaptchaHeight == 0) f.Missing("captcha_height");
    if (c.CaptchaLength < 0) f.Bad("captcha_length", notPositive);
    if (c.CaptchaWidth < 0) f.Bad("captcha_width", notPositive);
    if (c.CaptchaHeight < 0) f.Bad("captcha_height", notPositive);
    if (c.CaptchaWidth > 0 && c.CaptchaHeight > 0 &&
        captcha::ExceedsMaxPixels(c.CaptchaWidth, c.CaptchaHeight)) {
        f.Bad(c.CaptchaWidth >= c.CaptchaHeight ? "captcha_width" : "captcha_height",
              "too large to draw: a picture has at most " + std::to_string(captcha::maxPixels) +
                  " pixels");
        return;
    }
    if (c.CaptchaLength <= 0 || c.CaptchaWidth <= 0 || c.CaptchaHeight <= 0) return;
    std::string reason = "too small to draw " + std::to_string(c.CaptchaLength) +
                         (c.CaptchaLength == 1 ? " digit" : " digits");
    switch (captcha::UndrawableDimension(c.CaptchaLength, c.CaptchaWidth, c.CaptchaHeight)) {
        case captcha::Dimension::width:
            f.Bad("captcha_width", reason);
            break;
        case captcha::Dimension::height:
            f.Bad("captcha_height", reason);
            break;
        case captcha::Dimension::none:
            break;
    }
}

// captcha_store and the keys that go with it, parsed once for the store's factory.
// The reasons never quote the URL: it may hold the Redis password.
StoreSettings checkStore(const Config& c, Faults& f) {
    StoreSettings out{.choice = {}, .lifetime = std::chrono::nanoseconds(c.CaptchaExpiration)};
    base::Result<store::Choice> choice = store::ParseChoice(c.CaptchaStore);
    if (!choice.ok()) {
        f.Bad("captcha_store", choice.error().message());
        return out;
    }
    out.choice = std::move(*choice);
    out.choice.keys = {.caFile = c.CaptchaStoreCaFile,
                       .certFile = c.CaptchaStoreCertFile,
                       .keyFile = c.CaptchaStoreKeyFile,
                       .sentinelPassword = c.CaptchaStoreSentinelPassword};
    if (out.choice.kind == store::Choice::Kind::redis && c.CaptchaExpiration <= 0) {
        // Redis cannot keep a key for no time: every captcha would vanish before its picture.
        f.Bad("captcha_store", "a Redis store needs a positive captcha_expiration");
    }
    for (const store::KeyFault& fault : store::RedisKeyFaults(out.choice)) {
        f.Bad(fault.key, fault.reason);
    }
    return out;
}

// The captcha endpoints: pictures, audio and the files.
CaptchaApi::Settings checkCaptcha(const Config& c, Faults& f) {
    if (c.CaptchaDirectory.empty()) f.Missing("captcha_directory");
    checkPictureSize(c, f);
    if (c.CaptchaMaxLive < 0) {
        f.Bad("captcha_max_live", "should be 0 (no cap) or a positive integer");
    }
    // Checked whether or not audio is on, so that turning it on later cannot fail.
    if (!captcha::HasVoice(c.CaptchaAudioLanguage)) {
        std::string codes;
        for (std::string_view code : captcha::VoiceLanguages()) {
            codes += codes.empty() ? "" : ", ";
            codes += code;
        }
        f.Bad("captcha_audio_language", "should be one of " + codes);
    }
    if (c.CaptchaAudio && c.CaptchaLength > captcha::maxAudioDigits) {
        f.Bad("captcha_audio",
              "needs a captcha_length of at most " + std::to_string(captcha::maxAudioDigits));
    }
    return {.length = c.CaptchaLength,
            .width = c.CaptchaWidth,
            .height = c.CaptchaHeight,
            .lifetime = std::chrono::nanoseconds(c.CaptchaExpiration),
            .audio = c.CaptchaAudio,
            .language = c.CaptchaAudioLanguage,
            .picture = c.CaptchaPicture};
}

// The most difficulty a configuration may ask for: the expected Argon2id evaluations of one
// message. A browser takes about 10 ms for one (a phone several times that), so 100000 is
// some 17 minutes of a desktop's work, past what any visitor waits, while ceilings of a few
// thousand evaluations (tens of seconds at a peak) keep ample room below it.
constexpr int64_t maxConfiguredDifficulty = 100000;
static_assert(static_cast<uint64_t>(maxConfiguredDifficulty) <= puzzle::maxDifficulty);

// The proof of work's keys: a difficulty a visitor can still pay, a ceiling only above a
// floor, and no picture only where the proof of work stands in for it.
ServiceSettings::ProofOfWork checkProofOfWork(const Config& c, Faults& f) {
    const std::string most = std::to_string(maxConfiguredDifficulty);
    if (c.CaptchaProofOfWork < 0 || c.CaptchaProofOfWork > maxConfiguredDifficulty) {
        f.Bad("captcha_proof_of_work",
              "should be 0 (off) or a positive integer of at most " + most);
    }
    if (c.CaptchaProofOfWorkMax != 0) {
        if (c.CaptchaProofOfWork == 0) {
            f.Bad("captcha_proof_of_work_max", "needs captcha_proof_of_work");
        } else if (c.CaptchaProofOfWorkMax < c.CaptchaProofOfWork) {
            f.Bad("captcha_proof_of_work_max", "should be at least captcha_proof_of_work");
        } else if (c.CaptchaProofOfWorkMax > maxConfiguredDifficulty) {
            f.Bad("captcha_proof_of_work_max", "should be at most " + most);
        }
    }
    if (!c.CaptchaPicture && c.CaptchaProofOfWork == 0) {
        f.Bad("captcha_picture", "false needs captcha_proof_of_work");
    }
    if (!c.CaptchaPicture && c.CaptchaAudio) {
        f.Bad("captcha_audio", "needs captcha_picture (the digits it speaks)",
              "captcha_proof_of_work");
    }
    // The checks guarantee both are positive when the floor is.
    return {.floor = static_cast<uint64_t>(std::max<int64_t>(c.CaptchaProofOfWork, 0)),
            .ceiling = static_cast<uint64_t>(std::max<int64_t>(c.CaptchaProofOfWorkMax, 0))};
}

// The mail queue's keys, checked whether or not a queue is configured, so that setting
// mail_queue_directory later cannot bring an old mistake to light.
std::optional<queue::MailQueue::Settings> checkQueue(const Config& c, Faults& f) {
    if (!c.MailQueueDirectory.empty() && !c.CaptchaDirectory.empty() &&
        sameDirectory(c.MailQueueDirectory, c.CaptchaDirectory)) {
        // The front server publishes the captcha directory: messages must not lie there.
        f.Bad("mail_queue_directory", "should not be the captcha directory");
    }
    if (c.MailQueueRetry <= 0) f.Bad("mail_queue_retry", notPositiveDuration);
    if (c.MailQueueLifetime <= 0) f.Bad("mail_queue_lifetime", notPositiveDuration);
    if (c.MailQueueMax <= 0) f.Bad("mail_queue_max", notPositive);
    if (c.MailQueueFirstAttempt <= 0) f.Bad("mail_queue_first_attempt", notPositiveDuration);
    if (c.MailQueueDirectory.empty()) return std::nullopt;
    queue::MailQueue::Settings out;
    out.directory = c.MailQueueDirectory;
    out.retry = std::chrono::nanoseconds(c.MailQueueRetry);
    out.lifetime = std::chrono::nanoseconds(c.MailQueueLifetime);
    out.max = c.MailQueueMax;
    out.firstAttempt = std::chrono::nanoseconds(c.MailQueueFirstAttempt);
    return out;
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
// and a visitor's wait no longer than it can last. Printed after the signs of all of them.
void checkDurationBounds(const Config& c, Faults& f) {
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
            f.Bad(d.key, reason, "shutdown_timeout");
        }
    }
    // The first attempt is one mail exchange, which ends by the exchange's own limit: a longer
    // wait would never happen.
    const std::chrono::nanoseconds exchange = mail::Limits{}.exchange;
    if (c.MailQueueFirstAttempt > exchange.count()) {
        f.Bad("mail_queue_first_attempt",
              "should be at most " + base::DurationWords(exchange) +
                  ", the longest a whole mail exchange may take: the visitor never waits longer",
              "shutdown_timeout");
    }
    // An answer must come after min_fill_time and before its captcha expires: with no time
    // between the two, every message would be dropped as spam.
    if (c.MinFillTime > 0 && c.CaptchaExpiration > 0 && c.MinFillTime >= c.CaptchaExpiration) {
        f.Bad("min_fill_time",
              "should be shorter than captcha_expiration, or no answer comes in time",
              "shutdown_timeout");
    }
}

// A visitor waits for the content check: a minute is far beyond any scanner's normal time.
constexpr int64_t maxRspamdTimeout = 60000000000;

// The content check's keys, rspamd_url parsed once; nothing without it. The reasons never
// quote the password. A key written empty is refused with the other empty texts. Printed
// after every other line of the top level.
std::optional<ContentCheck::Settings> checkContentFilter(const Config& c,
                                                         const mail::Account& account, Faults& f) {
    std::optional<ContentCheck::Settings> out;
    if (!c.RspamdUrl.empty()) {
        base::Result<base::HostPort> endpoint = rspamd::ParseUrl(c.RspamdUrl);
        if (endpoint.ok()) {
            // rspamd hears the name the mail-out greets the mail server with.
            out = ContentCheck::Settings{
                .server = {.address = *endpoint,
                           .password = c.RspamdPassword,
                           .timeout = std::chrono::nanoseconds(c.RspamdTimeout)},
                .helo = account.clientName,
                .clientAddressHeader = c.ClientAddressHeader};
        } else {
            f.Bad("rspamd_url", endpoint.error().message(), "smtp_sender");
        }
    }
    for (unsigned char ch : c.RspamdPassword) {
        if (ch < 0x20 || ch == 0x7f) {
            f.Bad("rspamd_password", "should be one line without control characters",
                  "smtp_sender");
            break;
        }
    }
    if (c.RspamdTimeout <= 0 || c.RspamdTimeout > maxRspamdTimeout) {
        f.Bad("rspamd_timeout",
              "should be a positive duration of at most " +
                  base::DurationWords(std::chrono::nanoseconds(maxRspamdTimeout)),
              "smtp_sender");
    }
    if (!c.ClientAddressHeader.empty()) {
        const bool token =
            c.ClientAddressHeader.size() <= 64 &&
            std::all_of(c.ClientAddressHeader.begin(), c.ClientAddressHeader.end(), [](char ch) {
                return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
            });
        if (!token) {
            f.Bad("client_address_header",
                  "should be a header name of at most 64 ASCII letters, digits, '-' or '_'",
                  "smtp_sender");
        }
    }
    return out;
}

// The top-level form's own keys, as a form of the list: the defaults of every table.
ServiceSettings::Form checkTopLevelForm(const Config& c, Faults& f) {
    if (c.SMTPReceiver.empty()) f.Missing("smtp_receiver");
    if (std::string_view reason = siteNameFault(c.SiteName); !reason.empty()) {
        f.Bad("site_name", reason);
    }
    if (std::string_view reason = honeypotFieldFault(c.HoneypotField, c.CaptchaProofOfWork > 0);
        !reason.empty()) {
        f.Bad("honeypot_field", reason);
    }
    if (c.MinFillTime < 0) f.Bad("min_fill_time", "should be 0 (off) or a positive duration");
    if (std::string reason = SenderFault(c.SMTPSender); !reason.empty()) {
        f.Bad("smtp_sender", reason);
    }
    if (!c.SMTPHeloName.empty()) {
        if (std::string reason = mail::ClientNameFault(c.SMTPHeloName); !reason.empty()) {
            f.Bad("smtp_helo_name", reason, "smtp_sender");
        }
    }
    return {.settings = {.path = std::string(topLevelPath),
                         .lifetime = std::chrono::nanoseconds(c.CaptchaExpiration),
                         .picture = c.CaptchaPicture,
                         .honeypotField = c.HoneypotField,
                         .minFillTime = std::chrono::nanoseconds(c.MinFillTime)},
            .mail = MailSettingsOf(c)};
}

// Why `path` cannot be a form's path, or nothing; `taken` holds the paths before it.
std::string_view formPathFault(const std::string& path, const std::set<std::string>& taken) {
    if (!path.starts_with("/api/") || path.size() == 5) return "should be a path under /api/";
    constexpr size_t maxPathLen = 200;
    if (path.size() > maxPathLen) return "should be at most 200 bytes";
    for (unsigned char ch : path) {
        const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                             (ch >= '0' && ch <= '9') || ch == '/' || ch == '_' || ch == '-' ||
                             ch == '.';
        if (!allowed) return "should be ASCII letters, digits, '/', '_', '-' or '.'";
    }
    if (path.ends_with('/') || path.find("//") != std::string::npos ||
        path.find("/./") != std::string::npos || path.find("/../") != std::string::npos ||
        path.ends_with("/.") || path.ends_with("/..")) {
        return "should be a plain path, without empty, '.' or '..' segments or a final '/'";
    }
    if (path == CaptchaApi::newPath || path == CaptchaApi::audioPath) {
        return "should not be a captcha endpoint";
    }
    if (taken.count(path) != 0) return "should be unique: another form has this path";
    return {};
}

// One [[contact_form]] table, named `where` in the messages, over the top-level form `base`.
ServiceSettings::Form checkTable(const ContactFormTable& t, const std::string& where,
                                 const ServiceSettings::Form& base, bool proofOfWork,
                                 std::set<std::string>& taken, Faults& f) {
    ServiceSettings::Form form = base;
    if (t.Path) {
        if (std::string_view reason = formPathFault(*t.Path, taken); !reason.empty()) {
            f.Bad(where + ".path", reason);
        }
        taken.insert(*t.Path);
        form.settings.path = *t.Path;
    }
    if (t.SMTPReceiver) {
        if (t.SMTPReceiver->empty()) f.Bad(where + ".smtp_receiver", "should not be empty");
        for (const std::string& receiver : *t.SMTPReceiver) {
            if (std::string reason = ReceiverFault(receiver); !reason.empty()) {
                f.Bad(where + ".smtp_receiver", base::Quote(receiver) + " " + reason);
            }
        }
        form.mail.receivers = *t.SMTPReceiver;
    }
    if (t.SiteName) {
        if (std::string_view reason = siteNameFault(*t.SiteName); !reason.empty()) {
            f.Bad(where + ".site_name", reason);
        }
        form.mail.siteName = *t.SiteName;
    }
    if (t.ReplyToVisitor) form.mail.replyToVisitor = *t.ReplyToVisitor;
    if (t.HoneypotField) {
        if (std::string_view reason = honeypotFieldFault(*t.HoneypotField, proofOfWork);
            !reason.empty()) {
            f.Bad(where + ".honeypot_field", reason);
        }
        form.settings.honeypotField = *t.HoneypotField;
    }
    if (t.MinFillTime) {
        const int64_t lifetime = form.settings.lifetime.count();
        if (*t.MinFillTime < 0) {
            f.Bad(where + ".min_fill_time", "should be 0 (off) or a positive duration");
        } else if (*t.MinFillTime > 0 && lifetime > 0 && *t.MinFillTime >= lifetime) {
            f.Bad(where + ".min_fill_time",
                  "should be shorter than captcha_expiration, or no answer comes in time");
        }
        form.settings.minFillTime = std::chrono::nanoseconds(*t.MinFillTime);
    }
    return form;
}

// Every form: the top-level one at its fixed path, then one for each table.
std::vector<ServiceSettings::Form> checkForms(const Config& c, const Decoded& found, Faults& f) {
    std::vector<ServiceSettings::Form> forms{checkTopLevelForm(c, f)};
    for (const TableFault& fault : found.tableFaults) {
        if (fault.reason.empty()) {
            f.Missing(fault.key);
        } else {
            f.Bad(fault.key, fault.reason);
        }
    }
    std::set<std::string> taken{std::string(topLevelPath)};
    for (size_t i = 0; i < c.ContactForms.size(); ++i) {
        const std::string where = "contact_form[" + std::to_string(i + 1) + "]";
        forms.push_back(checkTable(c.ContactForms[i], where, forms.front(),
                                   c.CaptchaProofOfWork > 0, taken, f));
    }
    // Several forms tell their mails and spam apart in the metrics.
    for (ServiceSettings::Form& form : forms) form.settings.counted = forms.size() > 1;
    return forms;
}

}  // namespace

std::vector<std::string> CheckSettings(const Config& config, const Decoded& found,
                                       std::string_view path, Settings& out) {
    Faults f(path);
    const ListenerSettings listeners = checkListeners(config, found.given, f);
    mail::Account account = checkAccount(config, f);
    CaptchaApi::Settings captcha = checkCaptcha(config, f);
    StoreSettings store = checkStore(config, f);
    std::vector<ServiceSettings::Form> forms = checkForms(config, found, f);
    const ServiceSettings::ProofOfWork proofOfWork = checkProofOfWork(config, f);
    std::optional<queue::MailQueue::Settings> queue = checkQueue(config, f);
    if (config.ShutdownTimeout < 0) {
        f.Bad("shutdown_timeout", "should be 0 or a positive duration");
    }
    checkDurationBounds(config, f);
    for (std::string_view key : found.writtenEmpty) {
        f.Bad(key, "should not be written empty: leave the key out instead", "smtp_sender");
    }
    std::optional<ContentCheck::Settings> contentCheck = checkContentFilter(config, account, f);
    out = Settings{
        .listeners = listeners,
        .store = std::move(store),
        .queue = std::move(queue),
        .shutdownTimeout = std::chrono::nanoseconds(config.ShutdownTimeout),
        .service = {.captcha = std::move(captcha),
                    .forms = std::move(forms),
                    .account = std::move(account),
                    .limits = {},
                    .pictures = {.directory = config.CaptchaDirectory,
                                 .lifetime = std::chrono::nanoseconds(config.CaptchaExpiration),
                                 .maxLive = config.CaptchaMaxLive,
                                 .sweep = config.CaptchaDirectorySweep},
                    .proofOfWork = proofOfWork,
                    .observed = listeners.metrics.has_value(),
                    .contentCheck = std::move(contentCheck)},
    };
    return std::move(f).Lines();
}

std::vector<std::string> ParseText(std::string_view text, std::string_view path, Config& into,
                                   Settings* settings) {
    Decoded found;
    if (base::Error err = DecodeConfig(text, into, found)) {
        return {"ERROR: cannot load toml config from file " + base::Quote(path) + ": " +
                err.message() + "\n"};
    }
    Settings ignored;
    return CheckSettings(into, found, path, settings ? *settings : ignored);
}

bool ParseFile(const std::string& path, Settings& settings) {
    std::string text;
    if (base::Error err = ReadConfigFile(path, text)) {
        base::WriteStderr(err.message());
        return false;
    }
    std::vector<std::string> lines = ParseText(text, path, Conf, &settings);
    for (const std::string& line : lines) base::WriteStderr(line);
    return lines.empty();
}

Settings SettingsOf(const Config& config) {
    Decoded found;
    if (!config.MetricsAddress.empty()) found.given.push_back("metrics_address");
    Settings out;
    CheckSettings(config, found, "", out);
    return out;
}

mail::Account AccountOf(const Config& config) {
    mail::Account account;
    account.host = config.SMTPHost;
    // The configuration check guarantees 1 to 65535.
    account.port = isPort(config.SMTPPort) ? static_cast<uint16_t>(config.SMTPPort) : uint16_t{0};
    account.username = config.SMTPUsername;
    account.password = config.SMTPPassword;
    if (!config.SMTPHeloName.empty()) account.clientName = config.SMTPHeloName;
    return account;
}

ContactMailer::Settings MailSettingsOf(const Config& config) {
    // Without smtp_sender the login is also the sender.
    ContactMailer::Settings mail{.receivers = {config.SMTPReceiver},
                                 .siteName = config.SiteName,
                                 .sender = config.SMTPSender.empty()
                                               ? config.SMTPUsername
                                               : SenderHeaderValue(config.SMTPSender),
                                 .replyToVisitor = config.ReplyToVisitor,
                                 .messageIdDomain = {}};
    if (config.MailMessageId) {
        // The sender's domain; a sender that is no address sends no mail at all.
        if (auto sender = mail::ParseAddress(mail::EncodeHeader(mail.sender)); sender.ok()) {
            const size_t at = sender->spec.rfind('@');
            if (at != std::string::npos) mail.messageIdDomain = sender->spec.substr(at + 1);
        }
    }
    return mail;
}

std::string SenderWarning(const Config& config, std::string_view path) {
    if (!config.SMTPSender.empty()) return {};
    // Read as the mail-out reads its sender: from the encoded From header.
    if (mail::ParseAddress(mail::EncodeHeader(config.SMTPUsername)).ok()) return {};
    return "WARNING: 'smtp_username' in config file " + base::Quote(path) +
           " is not an address: set 'smtp_sender' to the address mails are sent from, or no "
           "mail can be sent\n";
}

bool ServiceSettings::SeveralRecipients() const {
    return std::any_of(forms.begin(), forms.end(),
                       [](const Form& form) { return form.mail.receivers.size() > 1; });
}

// The paths the metrics are set up with: the new-captcha path first, then one for each form, and
// the audio path only when audio is on.
std::vector<std::string> ServiceSettings::EndpointPaths() const {
    std::vector<std::string> paths{std::string(CaptchaApi::newPath)};
    for (const Form& form : forms) paths.push_back(form.settings.path);
    if (captcha.audio) paths.emplace_back(CaptchaApi::audioPath);
    return paths;
}

}  // namespace contactd
