// The list of every refusal the configuration loader can print. A check that gains a refusal
// adds its line here; the reference (doc/reference.toml) must then show it, which its test
// holds it to, and the loader's tests hold every line they see to this list.
#include "service/config_reasons.h"

#include <string>

#include "service/config.h"
#include "store/redis_url.h"

namespace contactd {
namespace {

// Added by LoaderReasons for each configuration key marked emptyRefused, so the text is written
// once and no key needs its own line in the list below.
constexpr std::string_view emptyText = "should not be written empty: leave the key out instead";
// For durations that must be positive. A plain 10 would mean 10 ns, far below 1 ms, hence the
// advice to write a unit. These keys also have a separate "positive duration" line in the list,
// since the two refusals differ in wording and a reason without "{}" is compared whole.
constexpr std::string_view shortDuration =
    "should be at least 1 ms: an integer is read as nanoseconds, so write a unit, such as \"10s\"";
// The variant for min_fill_time and shutdown_timeout, whose other refusals accept 0 as a value;
// only the range between 0 and 1 ms is left to refuse here.
constexpr std::string_view shortOrZero =
    "should be 0 or at least 1 ms: an integer is read as nanoseconds, so write a unit, such as "
    "\"10s\"";
// Shared by the CA, certificate and key file entries, so that the three refusals stay word for
// word the same.
constexpr std::string_view needsTls = "needs a rediss:// or rediss-sentinel:// captcha_store";
// The "{}" must be filled by at least one character: the text ending right after the colon and
// blank does not match this entry.
constexpr std::string_view unreadable = "should be a readable file: {}";

// In the order of the checks; the keys whose empty text is refused and the Redis URL's own
// reasons are added by LoaderReasons. site_name's "should be valid UTF-8" is not here: the TOML
// reader refuses such a file before any check runs.
constexpr LoaderReason reasons[] = {
    {"bind_host", "should be a valid IP address"},
    {"bind_port", "should be an integer in 1-65535"},
    {"smtp_host", "", true},
    {"smtp_port", "should be an integer in 1-65535"},
    {"smtp_username", "", true},
    {"smtp_password", "", true},
    {"smtp_receiver", "", true},
    {"captcha_directory", "", true},
    {"captcha_length", "", true},
    {"captcha_width", "", true},
    {"captcha_height", "", true},
    {"captcha_length", "should be a positive integer"},
    {"captcha_width", "should be a positive integer"},
    {"captcha_height", "should be a positive integer"},
    {"captcha_width", "too large to draw: a picture has at most {} pixels"},
    {"captcha_height", "too large to draw: a picture has at most {} pixels"},
    {"captcha_width", "too small to draw {}"},
    {"captcha_height", "too small to draw {}"},
    {"captcha_store", "a Redis store needs a positive captcha_expiration"},
    {"captcha_store_ca_file", needsTls},
    {"captcha_store_ca_file", unreadable},
    {"captcha_store_cert_file", needsTls},
    {"captcha_store_cert_file", unreadable},
    {"captcha_store_cert_file", "needs captcha_store_key_file too"},
    {"captcha_store_key_file", needsTls},
    {"captcha_store_key_file", unreadable},
    {"captcha_store_key_file", "needs captcha_store_cert_file too"},
    {"captcha_store_sentinel_password",
     "needs a redis-sentinel:// or rediss-sentinel:// captcha_store"},
    {"captcha_max_live", "should be 0 (no cap) or a positive integer"},
    {"site_name", "should not be empty"},
    {"site_name", "should be at most 200 bytes"},
    {"site_name", "should be one line without control characters"},
    {"honeypot_field", "should be at most 64 characters"},
    {"honeypot_field", "should be ASCII letters, digits, '_' or '-'"},
    {"honeypot_field", "should not be one of the form's own members"},
    {"min_fill_time", "should be 0 (off) or a positive duration"},
    {"captcha_audio_language", "should be one of {}"},
    {"captcha_audio", "needs a captcha_length of at most {}"},
    {"captcha_proof_of_work", "should be 0 (off) or a positive integer of at most {}"},
    {"captcha_proof_of_work_max", "needs captcha_proof_of_work"},
    {"captcha_proof_of_work_max", "should be at least captcha_proof_of_work"},
    {"captcha_proof_of_work_max", "should be at most {}"},
    {"captcha_picture", "false needs captcha_proof_of_work"},
    {"captcha_audio", "needs captcha_picture (the digits it speaks)"},
    {"metrics_address",
     "should be an IP address and a port, such as \"127.0.0.1:9464\" or \"[::1]:9464\""},
    {"metrics_address", "should not use the port of bind_host and bind_port"},
    {"mail_queue_directory", "should not be the captcha directory"},
    {"mail_queue_retry", "should be a positive duration"},
    {"mail_queue_lifetime", "should be a positive duration"},
    {"mail_queue_max", "should be a positive integer"},
    {"mail_queue_first_attempt", "should be a positive duration"},
    {"shutdown_timeout", "should be 0 or a positive duration"},
    {"min_fill_time", shortOrZero},
    {"mail_queue_retry", shortDuration},
    {"mail_queue_lifetime", shortDuration},
    {"mail_queue_first_attempt", shortDuration},
    {"shutdown_timeout", shortOrZero},
    {"mail_queue_first_attempt",
     "should be at most {}, the longest a whole mail exchange may take: the visitor never waits "
     "longer"},
    {"min_fill_time", "should be shorter than captcha_expiration, or no answer comes in time"},
    {"smtp_sender", "should be one line without control characters"},
    {"smtp_sender",
     "should be an address, such as contact@example.com, or a display name with the address in "
     "angle brackets, such as Contact form <contact@example.com>"},
    {"smtp_sender", "should be one address, with nothing after it"},
    {"smtp_sender", "should end the address in angle brackets with '>'"},
    {"smtp_sender", "should close every double quote it opens"},
    {"smtp_sender", "should close every parenthesis it opens"},
    {"smtp_sender", "the address should be ASCII (a domain name in its xn-- form)"},
    {"smtp_helo_name",
     "should be an address literal, in brackets: [192.0.2.1] or [IPv6:2001:db8::1]"},
    {"smtp_helo_name",
     "should be a host name, such as mail.example.com, or an address literal, such as "
     "[192.0.2.1]"},
    {"rspamd_url", "should start with http:// (the scanner speaks plain HTTP)"},
    {"rspamd_url",
     "should be http://ADDRESS:PORT with an IP address, such as \"http://127.0.0.1:11333\""},
    {"rspamd_url", "should name a loopback or private address: each message goes to it in clear"},
    {"rspamd_password", "should be one line without control characters"},
    {"rspamd_timeout", "should be a positive duration of at most {}"},
    {"rspamd_timeout", shortDuration},
    {"client_address_header",
     "should be a header name of at most 64 ASCII letters, digits, '-' or '_'"},
};

// The refusals of a [[contact_form]] table's keys, named "contact_form.KEY" whichever table it
// is ("contact_form[2].path" in the line); "contact_form" alone is the tables' own name. Kept
// apart from the list above, which names the top-level keys the reference loads one by one.
constexpr std::string_view wrongKind = "({}): Can't convert {}";
// Read by IsLoaderReason alone. The keys here are patterns as well as the reasons:
// "contact_form.{}" covers any key of a table, known or not, so the wrong-kind line needs a single
// entry. It does not cover "contact_form" alone, which has no dot. The order has no effect on a
// look-up, as one matching entry is enough.
constexpr LoaderReason tableReasons[] = {
    {"contact_form", "should be [[contact_form]] tables, one for each form"},
    {"contact_form.{}",
     "should be one of path, smtp_receiver, site_name, reply_to_visitor, honeypot_field, "
     "min_fill_time"},
    {"contact_form.path", "", true},
    {"contact_form.path", "should be a path under /api/"},
    {"contact_form.path", "should be at most 200 bytes"},
    {"contact_form.path", "should be ASCII letters, digits, '/', '_', '-' or '.'"},
    {"contact_form.path",
     "should be a plain path, without empty, '.' or '..' segments or a final '/'"},
    {"contact_form.path", "should not be a captcha endpoint"},
    {"contact_form.path", "should be unique: another form has this path"},
    {"contact_form.smtp_receiver", "should not be empty"},
    {"contact_form.smtp_receiver", "{} should be one address of printable ASCII"},
    {"contact_form.smtp_receiver", "{} should be an address ({})"},
    {"contact_form.smtp_receiver",
     "{} should be a bare address, without a display name or comment"},
    {"contact_form.site_name", "should not be empty"},
    {"contact_form.site_name", "should be at most 200 bytes"},
    {"contact_form.site_name", "should be one line without control characters"},
    {"contact_form.site_name", "should be valid UTF-8"},
    {"contact_form.honeypot_field", "should be at most 64 characters"},
    {"contact_form.honeypot_field", "should be ASCII letters, digits, '_' or '-'"},
    {"contact_form.honeypot_field", "should not be one of the form's own members"},
    {"contact_form.min_fill_time", "should be 0 (off) or a positive duration"},
    {"contact_form.min_fill_time",
     "should be shorter than captcha_expiration, or no answer comes in time"},
    {"contact_form.{}", wrongKind},
};

// `text` against `pattern`, a "{}" in the pattern matching one character or more.
bool matches(std::string_view pattern, std::string_view text) {
    // Only the first "{}" is handled in a call; those after it are left to the recursive call on
    // the rest of the pattern.
    const size_t hole = pattern.find("{}");
    // This ends the recursion and demands equality, so text left over after the last fixed part is
    // a mismatch, not a prefix match.
    if (hole == std::string_view::npos) return pattern == text;
    const std::string_view head = pattern.substr(0, hole);
    if (!text.starts_with(head)) return false;
    // The 2 skips both braces. When "{}" ends the pattern, the rest is empty and matches only once
    // the fill has taken all the remaining text.
    const std::string_view rest = pattern.substr(hole + 2);
    // The shortest fill first; a later "{}" may need a longer one.
    for (size_t fill = 1; head.size() + fill <= text.size(); ++fill) {
        // For "needs a captcha_length of at most {}" and a text ending in "12", a fill of 1 leaves
        // "2", which differs from the empty rest; a fill of 2 leaves nothing and matches. The
        // loop's bound keeps this substr within the text.
        if (matches(rest, text.substr(head.size() + fill))) return true;
    }
    // Also the result when the text ends where the "{}" begins: the loop then makes no pass, which
    // is what keeps an empty fill from matching.
    return false;
}

}  // namespace

// Builds a new vector on each call: the fixed list, then the Redis URL reasons, then the
// empty-text refusals. The entries hold views, not copies, so the strings behind the added reasons
// and key names must outlive the vector.
std::vector<LoaderReason> LoaderReasons() {
    std::vector<LoaderReason> all(std::begin(reasons), std::end(reasons));
    for (std::string_view reason : store::RedisUrlReasons())
        all.push_back({"captcha_store", reason});
    for (const ConfigKey& key : ConfigKeys()) {
        // The missing flag stays false here: a key written with empty text is a bad value, unlike
        // a key that is absent, which has an entry with an empty reason and the flag set.
        if (key.emptyRefused) all.push_back({key.name, emptyText});
    }
    return all;
}

namespace {

// "contact_form[2].path" as the table list names it, "contact_form.path"; "" for another key.
std::string tableKey(std::string_view key) {
    // The bracket is part of the prefix, so "contact_form.path" without an index is not taken for
    // a table's key.
    constexpr std::string_view head = "contact_form[";
    if (key == "contact_form") return std::string(key);
    if (!key.starts_with(head)) return {};
    // In "contact_form[2].path" the prefix takes 13 characters and "]." is found at 14, so the key
    // starts at 16. What stands between the brackets is not checked.
    const size_t close = key.find("].", head.size());
    // "contact_form[2]" with no key after it ends here; the empty result sends it to the top-level
    // list.
    if (close == std::string_view::npos) return {};
    return "contact_form." + std::string(key.substr(close + 2));
}

}  // namespace

bool IsLoaderReason(std::string_view key, std::string_view reason, bool missing) {
    // A non-empty name settles which list applies.
    if (const std::string table = tableKey(key); !table.empty()) {
        for (const LoaderReason& listed : tableReasons) {
            // One key has several entries, so a reason that differs only moves the search on to
            // the next one.
            if (matches(listed.key, table) && listed.missing == missing &&
                matches(listed.reason, reason)) {
                return true;
            }
        }
        // No fall-through to the top-level list: "contact_form[1].site_name" must not pass on a
        // reason listed only for the top-level site_name.
        return false;
    }
    for (const LoaderReason& listed : LoaderReasons()) {
        // Here the key is compared exactly and only the reason is a pattern. The flag must agree
        // too: "smtp_host" with an empty reason matches its missing-value entry only when
        // `missing` is true.
        if (listed.key == key && listed.missing == missing && matches(listed.reason, reason)) {
            return true;
        }
    }
    return false;
}

}  // namespace contactd
