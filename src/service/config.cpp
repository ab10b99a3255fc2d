// The configuration loader: one read of the TOML file, decoding into Config, and the checks.
#include "service/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/quote.h"
#include "captcha/audio.h"
#include "captcha/image.h"
#include "captcha/store.h"
#include "service/contact_request.h"

namespace contactd {

Config Conf;

namespace {

enum class FieldKind { text, integer, duration, boolean };

struct Field {
    std::string_view key;
    FieldKind kind;
    std::string Config::*text = nullptr;
    int64_t Config::*integer = nullptr;
    bool Config::*boolean = nullptr;
};

Field textField(std::string_view key, std::string Config::*member) {
    return {key, FieldKind::text, member, nullptr, nullptr};
}
Field integerField(std::string_view key, int64_t Config::*member, FieldKind kind) {
    return {key, kind, nullptr, member, nullptr};
}
Field booleanField(std::string_view key, bool Config::*member) {
    return {key, FieldKind::boolean, nullptr, nullptr, member};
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
    textField("captcha_store", &Config::CaptchaStore),
    textField("captcha_store_ca_file", &Config::CaptchaStoreCaFile),
    textField("captcha_store_cert_file", &Config::CaptchaStoreCertFile),
    textField("captcha_store_key_file", &Config::CaptchaStoreKeyFile),
    textField("captcha_store_sentinel_password", &Config::CaptchaStoreSentinelPassword),
    integerField("captcha_max_live", &Config::CaptchaMaxLive, FieldKind::integer),
    booleanField("reply_to_visitor", &Config::ReplyToVisitor),
    textField("site_name", &Config::SiteName),
    textField("honeypot_field", &Config::HoneypotField),
    integerField("min_fill_time", &Config::MinFillTime, FieldKind::duration),
    booleanField("captcha_audio", &Config::CaptchaAudio),
    textField("captcha_audio_language", &Config::CaptchaAudioLanguage),
    textField("metrics_address", &Config::MetricsAddress),
    booleanField("captcha_directory_sweep", &Config::CaptchaDirectorySweep),
    textField("mail_queue_directory", &Config::MailQueueDirectory),
    integerField("mail_queue_retry", &Config::MailQueueRetry, FieldKind::duration),
    integerField("mail_queue_lifetime", &Config::MailQueueLifetime, FieldKind::duration),
    integerField("mail_queue_max", &Config::MailQueueMax, FieldKind::integer),
    integerField("shutdown_timeout", &Config::ShutdownTimeout, FieldKind::duration),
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

std::string_view kindName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "int64";
        case toml::node_type::floating_point:
            return "float64";
        case toml::node_type::boolean:
            return "bool";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "datetime";
        case toml::node_type::array:
            return "array";
        case toml::node_type::table:
            return "table";
        case toml::node_type::none:
            break;
    }
    return "none";
}

bool isBareKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
        if (!bare) return false;
    }
    return true;
}

// The value as a message shows it: a string without quotes at the top, quoted
// inside a container; numbers in decimal; containers in one line.
std::string render(const toml::node& node, bool nested) {
    if (auto s = node.as_string()) return nested ? base::Quote(s->get()) : base::OneLine(s->get());
    if (auto i = node.as_integer()) return std::to_string(i->get());
    if (auto f = node.as_floating_point()) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f->get());
        return ec == std::errc() ? std::string(buf, end) : std::string("?");
    }
    if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
    if (auto a = node.as_array()) {
        std::string out = "[";
        for (size_t i = 0; i < a->size(); ++i) {
            if (i > 0) out += ", ";
            out += render(*a->get(i), true);
        }
        return out + "]";
    }
    if (auto t = node.as_table()) {
        std::string out = "{";
        bool first = true;
        for (auto&& [key, value] : *t) {
            if (!first) out += ", ";
            first = false;
            out += isBareKey(key.str()) ? std::string(key.str()) : base::Quote(key.str());
            out += " = " + render(value, true);
        }
        return out + "}";
    }
    // Dates and times in their TOML form.
    std::ostringstream out;
    if (auto d = node.as_date()) out << d->get();
    if (auto t = node.as_time()) out << t->get();
    if (auto dt = node.as_date_time()) out << dt->get();
    return out.str();
}

std::string position(const toml::source_position& at) {
    std::string out = "(";
    out += std::to_string(at.line);
    out += ", ";
    out += std::to_string(at.column);
    out += "): ";
    return out;
}

std::string wrongValue(const toml::key& key, const toml::node& node, FieldKind kind) {
    return position(key.source().begin) + "Can't convert " + render(node, false) + "(" +
           std::string(kindName(node)) + ") to " + std::string(typeName(kind));
}

// The byte offset of character `column` (from 1) in `line`.
size_t byteOffset(std::string_view line, size_t column) {
    size_t offset = 0;
    for (size_t c = 1; c < column && offset < line.size(); ++c) {
        char32_t rune;
        int len = base::DecodeUtf8(line.substr(offset), rune);
        offset += len > 0 ? static_cast<size_t>(len) : 1;
    }
    return offset;
}

// Reads a key as written (bare parts, quoted parts, dots between) from the start
// of `s`. Returns it with the blanks around dots dropped; empty if none is there.
std::string lexKey(std::string_view s, size_t& i) {
    std::string key;
    bool wantPart = true;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (wantPart && (c == '"' || c == '\'')) {
            size_t start = i++;
            while (i < s.size() && s[i] != c) i += (c == '"' && s[i] == '\\') ? 2 : 1;
            if (i >= s.size()) return "";
            key.append(s.substr(start, ++i - start));
            wantPart = false;
        } else if (wantPart && isBareKey(std::string_view(&c, 1))) {
            size_t start = i;
            while (i < s.size() && isBareKey(s.substr(i, 1))) ++i;
            key.append(s.substr(start, i - start));
            wantPart = false;
        } else if (!wantPart && c == '.') {
            key.push_back('.');
            wantPart = true;
            ++i;
        } else {
            break;
        }
    }
    return wantPart ? "" : key;
}

// The key that a redefinition error at `at` is about, as the file writes it. The
// reader's own description garbles quoted keys, so the key is read from the text.
std::string redefinedKey(std::string_view text, const toml::source_position& at, bool header) {
    std::string_view line = text;
    for (size_t n = 1; n < at.line; ++n) {
        size_t brk = line.find('\n');
        if (brk == std::string_view::npos) return "";
        line.remove_prefix(brk + 1);
    }
    line = line.substr(0, line.find('\n'));
    size_t offset = byteOffset(line, at.column);
    if (header) {
        // The position is that of the header's opening bracket.
        size_t i = offset;
        while (i < line.size() && line[i] == '[') ++i;
        return lexKey(line, i);
    }
    // The position is that of the value: the key is the last one before it that an
    // equals sign follows (an inline table holds several on one line).
    std::string_view before = line.substr(0, offset);
    std::string last;
    size_t i = 0;
    while (i < before.size()) {
        std::string key = lexKey(before, i);
        if (!key.empty()) {
            while (i < before.size() && (before[i] == ' ' || before[i] == '\t')) ++i;
            if (i < before.size() && before[i] == '=') last = key;
            continue;
        }
        if (i >= before.size()) break;
        // Skip anything else, strings whole so that their contents are not read as keys.
        char c = before[i];
        if (c == '"' || c == '\'') {
            ++i;
            while (i < before.size() && before[i] != c)
                i += (c == '"' && before[i] == '\\') ? 2 : 1;
        }
        ++i;
    }
    return last;
}

std::string syntaxError(std::string_view text, const toml::parse_error& err) {
    std::string_view description = err.description();
    const toml::source_position& at = err.source().begin;
    constexpr std::string_view redefinition = "cannot redefine existing ";
    if (size_t found = description.find(redefinition); found != std::string_view::npos) {
        // "... cannot redefine existing integer 'a' [as table]": the reader's
        // text names a bare key correctly but not a quoted one.
        std::string key;
        size_t open = description.find('\'', found);
        size_t close = description.rfind('\'');
        if (open != std::string_view::npos && close > open) {
            key = description.substr(open + 1, close - open - 1);
        }
        if (key.find_first_of("\"' ") != std::string::npos || key.empty()) {
            bool header = description.find("table header") != std::string_view::npos;
            std::string lexed = redefinedKey(text, at, header);
            if (!lexed.empty()) key = lexed;
        }
        return position(at) + "The following key was defined twice: " + base::OneLine(key);
    }
    // The reader quotes what it saw raw, line breaks included.
    return position(at) + base::OneLine(std::string(description));
}

// Skips a byte-order mark; the longer UTF-32 LE mark first, as it starts like UTF-16 LE.
std::string_view skipByteOrderMark(std::string_view text) {
    for (std::string_view mark :
         {std::string_view("\xEF\xBB\xBF", 3), std::string_view("\x00\x00\xFE\xFF", 4),
          std::string_view("\xFF\xFE\x00\x00", 4), std::string_view("\xFE\xFF", 2),
          std::string_view("\xFF\xFE", 2)}) {
        if (text.substr(0, mark.size()) == mark) return text.substr(mark.size());
    }
    return text;
}

std::string upper(std::string_view key) {
    std::string out(key);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Decodes `text` into `into`, field by field in record order; the first wrong
// value ends decoding with the fields before it set.
base::Error decode(std::string_view text, Config& into) {
    text = skipByteOrderMark(text);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& err) {
        return base::Error::Of(syntaxError(text, err));
    }
    for (const Field& field : fields) {
        auto entry = root.find(field.key);
        if (entry == root.end()) entry = root.find(upper(field.key));
        if (entry == root.end()) continue;
        const toml::key& key = entry->first;
        const toml::node& node = entry->second;
        switch (field.kind) {
            case FieldKind::text:
                if (!node.is_string()) return base::Error::Of(wrongValue(key, node, field.kind));
                into.*field.text = node.as_string()->get();
                break;
            case FieldKind::integer:
                if (!node.is_integer()) return base::Error::Of(wrongValue(key, node, field.kind));
                into.*field.integer = node.as_integer()->get();
                break;
            case FieldKind::duration:
                if (node.is_integer()) {
                    into.*field.integer = node.as_integer()->get();
                } else if (node.is_string()) {
                    base::DurationResult d = base::ParseDuration(node.as_string()->get());
                    if (d.error) {
                        return base::Error::Of(wrongValue(key, node, field.kind) + ". " +
                                               d.error.message());
                    }
                    into.*field.integer = d.nanoseconds;
                } else {
                    return base::Error::Of(wrongValue(key, node, field.kind));
                }
                break;
            case FieldKind::boolean:
                if (!node.is_boolean()) return base::Error::Of(wrongValue(key, node, field.kind));
                into.*field.boolean = node.as_boolean()->get();
                break;
        }
    }
    return {};
}

bool isPort(int64_t port) { return port >= 1 && port <= 65535; }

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
std::string_view honeypotFieldFault(std::string_view name) {
    constexpr size_t maxHoneypotLen = 64;
    if (name.empty()) return {};  // absent: no honeypot
    if (name.size() > maxHoneypotLen) return "should be at most 64 characters";
    for (char ch : name) {
        const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                             (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!allowed) return "should be ASCII letters, digits, '_' or '-'";
    }
    if (IsContactRequestKey(name)) return "should not be one of the form's own members";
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

std::vector<std::string> check(Config& c, std::string_view path) {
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
    if (std::string_view reason = honeypotFieldFault(c.HoneypotField); !reason.empty()) {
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
    if (!c.MetricsAddress.empty()) {
        std::optional<base::HostPort> metrics = base::ParseHostPort(c.MetricsAddress);
        if (!metrics) {
            bad("metrics_address",
                "should be an IP address and a port, such as \"127.0.0.1:9464\" or "
                "\"[::1]:9464\"");
        } else if (sharesBindPort(*metrics, c)) {
            bad("metrics_address", "should not use the port of bind_host and bind_port");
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
    if (c.ShutdownTimeout < 0) bad("shutdown_timeout", "should be 0 or a positive duration");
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
    if (base::Error err = decode(text, into)) {
        return {"ERROR: cannot load toml config from file " + base::Quote(path) + ": " +
                err.message() + "\n"};
    }
    return check(into, path);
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

}  // namespace contactd
