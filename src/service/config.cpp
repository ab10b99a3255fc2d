// The configuration loader: one read of the TOML file, decoded into Config with its tables.
#include "service/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/quote.h"
#include "service/config_toml.h"

namespace contactd {

// Reads the configuration text and turns it into typed settings, driven by two tables: one row per
// top-level key and one per key of a form. ReadConfigFile hands over the text, and DecodeConfig
// parses it, fills the top-level fields, then looks for keys written empty, then decodes the form
// tables. The order matters, as the second step needs the list of given keys that the first one
// builds. A wrong top-level value stops decoding at once, while mistakes in form tables are
// gathered so that they can be told together. ConfigKeys walks the same two tables, so what it
// lists follows what is decoded. The functions here write to the Config they are passed, not to
// this global.
Config Conf;

namespace {

// Integer and duration both land in an int64_t member, so the member's type cannot tell them
// apart; the kind decides which values are accepted and which type name a message gives.
enum class FieldKind { text, integer, duration, boolean };

// One row of the top-level table. The helpers below set exactly one of the three member pointers,
// the one that fits `kind`; the others stay null and must not be followed.
struct Field {
    // Views a string literal, so copies of it kept in the given keys stay valid after decoding.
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
// The caller passes the kind because a plain number and a duration use the same pointer; anything
// but integer or duration here would make decoding follow a null pointer.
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

// These words appear in error messages and in the list from ConfigKeys, which also compares
// against "bool" and "duration" for the table keys.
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
    // Reached only by a value outside the enumeration; with no default label in the switch, a
    // compiler can warn about a new kind left unhandled.
    return "";
}

// Changes ASCII letters only, independent of the locale; digits and underscores pass through, so
// "bind_host" becomes "BIND_HOST".
std::string upper(std::string_view key) {
    std::string out(key);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The top-level keys of `root`, field by field in record order; the first wrong value ends
// decoding with the fields before it set.
base::Error decodeFields(const toml::table& root, Config& into, GivenKeys& given) {
    for (const Field& field : fields) {
        // Walks the known fields, not the file's keys, so a top-level key that has no row is
        // passed over without an error.
        auto entry = root.find(field.key);
        // The lower-case spelling wins when both are present, and mixed case such as "Bind_Host"
        // matches neither.
        if (entry == root.end()) entry = root.find(upper(field.key));
        // An absent key leaves the member as it was, which keeps the preset when `into` came in
        // fresh.
        if (entry == root.end()) continue;
        // Records the row's own name even if the file used capitals, so that later searches by
        // `field.key` find it. It is recorded before the type check, so a key with a wrong value
        // counts as given too.
        given.push_back(field.key);
        const toml::key& key = entry->first;
        const toml::node& node = entry->second;
        // A lambda, so that the message is built only when a value is refused.
        auto wrong = [&] { return WrongValue(key, node, typeName(field.kind)); };
        switch (field.kind) {
            case FieldKind::text:
                if (!node.is_string()) return base::Error::Of(wrong());
                // `.*` binds looser than `.`, so this reads as into.*(field.text): the member of
                // `into` that the row points at.
                into.*field.text = node.as_string()->get();
                break;
            case FieldKind::integer:
                // No conversion is made: 8000.0 or "8000" is refused for an integer key.
                if (!node.is_integer()) return base::Error::Of(wrong());
                into.*field.integer = node.as_integer()->get();
                break;
            case FieldKind::duration:
                // A bare integer is taken as nanoseconds: 3600000000000 is one hour. A string goes
                // through ParseDuration, and its own reason is added to the message when it fails.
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

// The [[contact_form]] tables: each adds a form; a key it leaves out takes the top-level value.
constexpr std::string_view formsKey = contactFormTables;

// The keys a table takes, in the order they are decoded and checked, with their kinds as the
// messages name them.
struct TableKey {
    std::string_view key;
    std::string_view name;  // as the reference names it
    std::string_view type;
};
constexpr TableKey tableKeys[] = {
    {"path", "contact_form.path", "string"},
    {"smtp_receiver", "contact_form.smtp_receiver", "string or array"},
    {"site_name", "contact_form.site_name", "string"},
    {"reply_to_visitor", "contact_form.reply_to_visitor", "bool"},
    {"honeypot_field", "contact_form.honeypot_field", "string"},
    {"min_fill_time", "contact_form.min_fill_time", "duration"},
};

// Compares exactly, with no upper-case fallback as the top-level keys have.
bool isTableKey(std::string_view key) {
    return std::any_of(std::begin(tableKeys), std::end(tableKeys),
                       [key](const TableKey& k) { return k.key == key; });
}

// One receiver, or an array of them: every element a string.
base::Result<std::vector<std::string>> receiverList(const toml::key& key, const toml::node& node) {
    // A single string becomes a list of one, so users of the form handle one shape only.
    if (const toml::value<std::string>* one = node.as_string()) {
        return std::vector<std::string>{one->get()};
    }
    // as_array gives null for any other type, which is the test for a wrong value. An empty array
    // passes and gives an empty list.
    const toml::array* many = node.as_array();
    if (many == nullptr) return base::Error::Of(WrongValue(key, node, "string or array"));
    std::vector<std::string> out;
    for (const toml::node& element : *many) {
        // The first element that is not a string ends the list with an error; the message shows
        // that element under the key of the whole array.
        if (!element.is_string()) return base::Error::Of(WrongValue(key, element, "string"));
        out.push_back(element.as_string()->get());
    }
    return out;
}

// The value of `node` for the table key `name`; the reason it is wrong, or "".
std::string tableValue(std::string_view name, const toml::key& key, const toml::node& node,
                       ContactFormTable& into) {
    // Shared by the plain text keys: sets the optional only on success, so a refused value leaves
    // it unset.
    auto text = [&](std::optional<std::string>& out) -> std::string {
        if (!node.is_string()) return WrongValue(key, node, "string");
        out = node.as_string()->get();
        return {};
    };
    if (name == "path") return text(into.Path);
    if (name == "site_name") return text(into.SiteName);
    if (name == "honeypot_field") return text(into.HoneypotField);
    if (name == "reply_to_visitor") {
        if (!node.is_boolean()) return WrongValue(key, node, "bool");
        into.ReplyToVisitor = node.as_boolean()->get();
        return {};
    }
    if (name == "min_fill_time") {
        if (node.is_integer()) {
            // Nanoseconds, as for the top-level durations; a written 0 sets the optional and so
            // differs from a key left out.
            into.MinFillTime = node.as_integer()->get();
            return {};
        }
        if (!node.is_string()) return WrongValue(key, node, "duration");
        auto d = base::ParseDuration(node.as_string()->get());
        if (!d.ok()) return WrongValue(key, node, "duration") + ". " + d.error().message();
        into.MinFillTime = d->count();
        return {};
    }
    // The one name left from the table of keys. A key added there needs its own branch above, or
    // its value would be read as receivers.
    base::Result<std::vector<std::string>> receivers = receiverList(key, node);
    if (!receivers.ok()) return receivers.error().message();
    into.SMTPReceiver = std::move(*receivers);
    return {};
}

// One table, named `where` ("contact_form[2]") in the messages.
void decodeTable(const toml::table& table, const std::string& where, ContactFormTable& into,
                 std::vector<TableFault>& faults) {
    // Unknown keys are reported first, in the parsed table's order; known ones follow in the order
    // of `tableKeys`. A table with "PATH" alone yields two faults: the unknown key, and the
    // missing path.
    for (const auto& [key, node] : table) {
        if (!isTableKey(key.str())) {
            faults.push_back({where + "." + std::string(key.str()),
                              "should be one of path, smtp_receiver, site_name, "
                              "reply_to_visitor, honeypot_field, min_fill_time"});
        }
    }
    for (const TableKey& k : tableKeys) {
        auto entry = table.find(k.key);
        if (entry == table.end()) continue;
        std::string reason = tableValue(k.key, entry->first, entry->second, into);
        // An empty reason means success here, while in a TableFault it means a missing key; only
        // non-empty ones are passed on, so the two meanings never mix.
        if (!reason.empty()) faults.push_back({where + "." + std::string(k.key), reason});
    }
    // Looks the key up again because a path of the wrong type also leaves `Path` unset; that one
    // already has its fault and is not missing.
    if (!into.Path && table.find("path") == table.end()) faults.push_back({where + ".path", ""});
}

// Having no form tables is no fault: the list of forms stays empty.
void decodeTables(const toml::table& root, Config& into, std::vector<TableFault>& faults) {
    const toml::node* node = root.get(formsKey);
    if (node == nullptr) return;
    const toml::array* tables = node->as_array();
    if (tables == nullptr || tables->empty() || !tables->is_array_of_tables()) {
        // A single [contact_form] table, or a value, instead of one [[contact_form]] per form.
        faults.push_back(
            {std::string(formsKey), "should be [[contact_form]] tables, one for each form"});
        // Nothing is decoded in this case, so no form is added.
        return;
    }
    for (size_t i = 0; i < tables->size(); ++i) {
        // The array was checked to hold only tables, so as_table cannot be null. Positions are
        // counted from one: the first table is "contact_form[1]".
        decodeTable(*tables->get(i)->as_table(),
                    std::string(formsKey) + "[" + std::to_string(i + 1) + "]",
                    into.ContactForms.emplace_back(), faults);
    }
}

}  // namespace

// On an error `into` may be partly filled, and neither the empty texts nor the form tables have
// been looked at. Success means only that decoding went through: the caller still has to look at
// `found.writtenEmpty` and `found.tableFaults`.
base::Error DecodeConfig(std::string_view text, Config& into, Decoded& found) {
    base::Result<toml::table> parsed = ParseToml(text);
    if (!parsed.ok()) return parsed.error();
    if (base::Error err = decodeFields(*parsed, into, found.given)) return err;
    for (const Field& field : fields) {
        // An empty member alone proves nothing, since many presets are empty; only the list of
        // given keys shows that the file wrote "".
        const bool given =
            std::find(found.given.begin(), found.given.end(), field.key) != found.given.end();
        // `emptyRefused` must be tested first: it is set only on text rows, so the text pointer is
        // never null when it is followed.
        if (field.emptyRefused && given && (into.*field.text).empty()) {
            found.writtenEmpty.push_back(field.key);
        }
    }
    decodeTables(*parsed, into, found.tableFaults);
    return {};
}

// Use `text` only on success: a failed open leaves it as it was, but a failed read leaves it at
// its full enlarged size.
base::Error ReadConfigFile(const std::string& path, std::string& text) {
    // A path cut short by a NUL byte would name another file.
    int fd = -1;
    // The reason reported when the path holds a NUL byte and open is never tried.
    int err = EINVAL;
    if (path.find('\0') == std::string::npos) {
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        // Saved at once, as building the message could change errno.
        err = errno;
    }
    if (fd < 0) {
        return base::Error::Of("ERROR: cannot open config file " + base::Quote(path) + ": " +
                               base::SystemError(err) + "\n");
    }
    // The buffer is sized to the limit first, then cut to what arrived: a file of 300 bytes ends
    // with a text of 300.
    text.resize(maxConfigBytes);
    ssize_t n;
    do {
        n = ::read(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // Taken before close, which may set errno itself.
    err = errno;
    ::close(fd);
    // A read of zero bytes sets no errno, so an empty file is reported as "EOF" instead of a
    // system error.
    if (n <= 0) {
        return base::Error::Of("ERROR: cannot read config file " + base::Quote(path) + ": " +
                               (n == 0 ? std::string("EOF") : base::SystemError(err)) + "\n");
    }
    text.resize(static_cast<size_t>(n));
    return {};
}

std::vector<ConfigKey> ConfigKeys() {
    // A fresh Config, not the global one, so the presets listed do not depend on any file already
    // loaded.
    const Config preset;
    std::vector<ConfigKey> keys;
    for (const Field& field : fields) {
        ConfigKey key{field.key, typeName(field.kind), {}, field.emptyRefused};
        if (field.text) key.preset = preset.*field.text;
        // Durations are also listed in nanoseconds: captcha_expiration gives "3600000000000".
        if (field.integer) key.preset = std::to_string(preset.*field.integer);
        if (field.boolean) key.preset = preset.*field.boolean ? "true" : "false";
        keys.push_back(std::move(key));
    }
    // A table's key has no preset of its own: left out, it takes the top-level value. A list
    // of receivers is an array of the strings one receiver is.
    for (const TableKey& k : tableKeys) {
        // Folded to "string" so that the list uses only the four names typeName gives.
        const std::string_view type = k.type == "string or array" ? "string" : k.type;
        keys.push_back({.name = k.name,
                        .type = type,
                        .preset = type == "bool"       ? "false"
                                  : type == "duration" ? "0"
                                                       : ""});
    }
    return keys;
}

}  // namespace contactd
