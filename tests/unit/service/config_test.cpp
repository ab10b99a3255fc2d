// The configuration loader: small files against the exact standard error and the loaded values.
#include "service/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "service/config_reasons.h"
#include "service/settings.h"
#include "unit/stderr_capture.h"

namespace contactd {
namespace {

// The smallest file that passes every check: the keys without a usable preset.
const std::string kLoadable =
    "smtp_host = \"mail.example.com\"\n"
    "smtp_port = 587\n"
    "smtp_username = \"form@example.com\"\n"
    "smtp_password = \"secret\"\n"
    "smtp_receiver = \"office@example.com\"\n"
    "captcha_directory = \"/var/www/captcha\"\n";

constexpr int64_t minute = 60000000000;

// kLoadable without the line of `key`.
std::string without(const std::string& key) {
    size_t at = kLoadable.find(key + " =");
    return kLoadable.substr(0, at) + kLoadable.substr(kLoadable.find('\n', at) + 1);
}

std::string bad(const std::string& key, const std::string& reason) {
    return "ERROR: bad value for '" + key + "' in config file {q}: " + reason + "\n";
}
std::string missing(const std::string& key) {
    return "ERROR: missing value for '" + key + "' in config file {q}\n";
}
std::string load(const std::string& reason) {
    return "ERROR: cannot load toml config from file {q}: " + reason + "\n";
}
const std::string kPort = "should be an integer in 1-65535";
const std::string kPositive = "should be a positive integer";
const std::string kMetricsAddress =
    "should be an IP address and a port, such as \"127.0.0.1:9464\" or \"[::1]:9464\"";
const std::string kMetricsPort = "should not use the port of bind_host and bind_port";
const std::string kStoreShape =
    "should be \"memory\" or a Redis URL: redis://[[user]:password@]host[:port][/db], "
    "rediss://... over TLS, or "
    "redis-sentinel://[[user]:password@]host[:port][,host[:port]...][/db]#master "
    "(rediss-sentinel://... over TLS)";
const std::string kSenderShape =
    "should be an address, such as contact@example.com, or a display name with the address in "
    "angle brackets, such as Contact form <contact@example.com>";

// The refusal lines of `printed` ("bad value" and "missing value") that the loader's list of
// reasons does not hold: each must be there for the documents to show it.
std::vector<std::string> unlisted(const std::string& printed) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        if (end == std::string::npos) end = printed.size();
        const std::string line = printed.substr(start, end - start);
        start = end + 1;
        for (const bool missing : {false, true}) {
            const std::string head =
                missing ? "ERROR: missing value for '" : "ERROR: bad value for '";
            if (!line.starts_with(head)) continue;
            const size_t quote = line.find('\'', head.size());
            const std::string key = line.substr(head.size(), quote - head.size());
            // The path is quoted; the reason follows its closing quote and ": ".
            std::string reason;
            if (!missing) {
                const size_t colon = line.find("\": ", quote);
                reason = colon == std::string::npos ? line : line.substr(colon + 3);
            }
            if (!IsLoaderReason(key, reason, missing)) out.push_back(line);
        }
    }
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::string stderrText;  // exact, with {q} standing for the quoted path
    bool loaded;
    void (*verify)(const Config&) = nullptr;
    bool prefixOnly = false;  // for the reader's own descriptions of syntax errors
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

class ConfigFile : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "config_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        Conf = Config{};
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string& text) {
        std::string path = dir_ + "/server.conf";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Runs ParseFile and returns what it printed.
    std::string parse(const std::string& path, bool& loaded) {
        unit::StderrCapture stderrCapture;
        loaded = ParseFile(path, settings_);
        return stderrCapture.Stop();
    }

    std::string dir_;
    Settings settings_;
};

TEST_P(ConfigFile, Messages) {
    const Case& c = GetParam();
    std::string path = write(c.text);
    bool loaded;
    std::string printed = parse(path, loaded);
    std::string expected = replaceAll(c.stderrText, "{q}", base::Quote(path));
    if (c.prefixOnly) {
        expected.pop_back();  // the reader's description goes on after the prefix
        EXPECT_EQ(printed.substr(0, expected.size()), expected) << printed;
        EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line: " << printed;
    } else {
        EXPECT_EQ(printed, expected);
    }
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(unlisted(printed), std::vector<std::string>{});
    if (c.verify) c.verify(Conf);
}

// A file of `size` bytes: kLoadable, a comment as filler, then `tail`, so that the
// byte at offset maxConfigBytes is tail[cutAt].
std::string cutFile(const std::string& tail, size_t cutAt, size_t size) {
    std::string head = kLoadable + "#";
    std::string filler(maxConfigBytes - cutAt - head.size() - 1, 'x');
    std::string text = head + filler + "\n" + tail;
    text.resize(std::max(size, text.size()), '\n');
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFile,
    testing::Values(
        // Presets and what a file must set.
        Case{"presets", kLoadable, "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.BindHost, "127.0.0.1");
                 EXPECT_EQ(c.BindPort, 8000);
                 EXPECT_EQ(c.SMTPHost, "mail.example.com");
                 EXPECT_EQ(c.SMTPPort, 587);
                 EXPECT_EQ(c.SMTPUsername, "form@example.com");
                 EXPECT_EQ(c.SMTPPassword, "secret");
                 EXPECT_EQ(c.SMTPReceiver, "office@example.com");
                 EXPECT_EQ(c.CaptchaDirectory, "/var/www/captcha");
                 EXPECT_EQ(c.CaptchaLength, 6);
                 EXPECT_EQ(c.CaptchaWidth, 240);
                 EXPECT_EQ(c.CaptchaHeight, 80);
                 EXPECT_EQ(c.CaptchaExpiration, 60 * minute);
             }},
        Case{"every_key",
             "bind_host = \"::1\"\nbind_port = 9000\nsmtp_host = 'smtp'\nsmtp_port = 25\n"
             "smtp_username = \"\"\"u\"\"\"\nsmtp_password = '''p'''\nsmtp_receiver = \"r\"\n"
             "captcha_directory = \"d\"\ncaptcha_length = 4\ncaptcha_width = 200\n"
             "captcha_height = 100\ncaptcha_expiration = \"10m\"\n",
             "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.BindHost, "::1");
                 EXPECT_EQ(c.BindPort, 9000);
                 EXPECT_EQ(c.SMTPHost, "smtp");
                 EXPECT_EQ(c.SMTPPort, 25);
                 EXPECT_EQ(c.SMTPUsername, "u");
                 EXPECT_EQ(c.SMTPPassword, "p");
                 EXPECT_EQ(c.SMTPReceiver, "r");
                 EXPECT_EQ(c.CaptchaDirectory, "d");
                 EXPECT_EQ(c.CaptchaLength, 4);
                 EXPECT_EQ(c.CaptchaWidth, 200);
                 EXPECT_EQ(c.CaptchaHeight, 100);
                 EXPECT_EQ(c.CaptchaExpiration, 10 * minute);
             }},
        Case{"comment_only", "# nothing\n",
             missing("smtp_host") + bad("smtp_port", kPort) + missing("smtp_username") +
                 missing("smtp_password") + missing("smtp_receiver") + missing("captcha_directory"),
             false},
        Case{"no_smtp_port", without("smtp_port"), bad("smtp_port", kPort), false},
        // Every check fails, each prints its line, in check order.
        Case{
            "all_eleven",
            "captcha_height = 0\ncaptcha_width = 0\ncaptcha_length = 0\nbind_host = \"localhost\"\n"
            "bind_port = 0\nsmtp_host = \"\"\nsmtp_port = 65536\nsmtp_username = \"\"\n"
            "smtp_password = \"\"\nsmtp_receiver = \"\"\ncaptcha_directory = \"\"\n",
            bad("bind_host", "should be a valid IP address") + bad("bind_port", kPort) +
                missing("smtp_host") + bad("smtp_port", kPort) + missing("smtp_username") +
                missing("smtp_password") + missing("smtp_receiver") + missing("captcha_directory") +
                missing("captcha_length") + missing("captcha_width") + missing("captcha_height"),
            false},
        Case{"several_wrong",
             "captcha_width = 0\nbind_port = 0\nsmtp_host = \"\"\nsmtp_port = 587\n"
             "smtp_username = \"u\"\nsmtp_password = \"p\"\nsmtp_receiver = \"r\"\n"
             "captcha_directory = \"d\"\n",
             bad("bind_port", kPort) + missing("smtp_host") + missing("captcha_width"), false},
        // Check 1: IP addresses only.
        Case{"bind_host_any", kLoadable + "bind_host = \"0.0.0.0\"\n", "", true},
        Case{"bind_host_ipv6", kLoadable + "bind_host = \"2001:db8::8:800:200c:417a\"\n", "", true},
        Case{"bind_host_mapped", kLoadable + "bind_host = \"::ffff:10.0.0.1\"\n", "", true},
        Case{"bind_host_name", kLoadable + "bind_host = \"localhost\"\n",
             bad("bind_host", "should be a valid IP address"), false},
        Case{"bind_host_empty", kLoadable + "bind_host = \"\"\n",
             bad("bind_host", "should be a valid IP address"), false},
        Case{"bind_host_brackets", kLoadable + "bind_host = \"[::1]\"\n",
             bad("bind_host", "should be a valid IP address"), false},
        Case{"bind_host_zone", kLoadable + "bind_host = \"fe80::1%eth0\"\n",
             bad("bind_host", "should be a valid IP address"), false},
        Case{"bind_host_short", kLoadable + "bind_host = \"127.1\"\n",
             bad("bind_host", "should be a valid IP address"), false},
        Case{"bind_host_port", kLoadable + "bind_host = \"127.0.0.1:80\"\n",
             bad("bind_host", "should be a valid IP address"), false},
        Case{"bind_host_nul", kLoadable + "bind_host = \"127.0.0.1\\u0000x\"\n",
             bad("bind_host", "should be a valid IP address"), false},
        // Checks 2 and 4: ports.
        Case{"bind_port_high", kLoadable + "bind_port = 70000\n", bad("bind_port", kPort), false},
        Case{"bind_port_negative", kLoadable + "bind_port = -80\n", bad("bind_port", kPort), false},
        Case{"bind_port_edges", kLoadable + "bind_port = 65535\n", "", true},
        Case{"bind_port_hex", kLoadable + "bind_port = 0x1F40\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 8000); }},
        Case{"smtp_port_zero", without("smtp_port") + "smtp_port = 0\n", bad("smtp_port", kPort),
             false},
        // Wrong kinds of value: the first in record order ends decoding.
        Case{"port_as_string", "bind_port = \"8000\"\n" + kLoadable,
             load("(1, 1): Can't convert 8000(string) to int64"), false},
        Case{"port_as_float", "bind_port = 8000.0\n" + kLoadable,
             load("(1, 1): Can't convert 8000(float64) to int64"), false},
        Case{"port_as_bool", "  BIND_PORT = true\n" + kLoadable,
             load("(1, 3): Can't convert true(bool) to int64"), false},
        Case{"port_as_array", kLoadable + "bind_port = [1, \"a\"]\n",
             load("(7, 1): Can't convert [1, \"a\"](array) to int64"), false},
        Case{"port_as_inline_table", kLoadable + "bind_port = {a = 1, \"b c\" = 2.5}\n",
             load("(7, 1): Can't convert {a = 1, \"b c\" = 2.5}(table) to int64"), false},
        Case{"port_as_header", kLoadable + "[bind_port]\nx = 1\n",
             load("(7, 2): Can't convert {x = 1}(table) to int64"), false},
        Case{"port_as_dotted_prefix", kLoadable + "bind_port.x = 1\n",
             load("(7, 1): Can't convert {x = 1}(table) to int64"), false},
        Case{"host_as_integer", "smtp_host = 5\n" + without("smtp_host"),
             load("(1, 1): Can't convert 5(int64) to string"), false},
        Case{"directory_as_date", "captcha_directory = 1979-05-27\n",
             load("(1, 1): Can't convert 1979-05-27(date) to string"), false},
        Case{"receiver_as_datetime", "smtp_receiver = 1979-05-27T07:32:00Z\n",
             load("(1, 1): Can't convert 1979-05-27T07:32:00Z(datetime) to string"), false},
        Case{"text_shown_raw", "smtp_password = 'x'\nbind_port = 'a \"b\" c'\n",
             load("(2, 1): Can't convert a \"b\" c(string) to int64"), false},
        Case{"text_escaped_when_unprintable", "bind_port = \"\"\"a\nb\\u001b\"\"\"\n",
             load("(1, 1): Can't convert a\\nb\\x1b(string) to int64"), false},
        Case{"record_order", "smtp_host = 5\nbind_port = \"x\"\nbind_host = \"0.0.0.0\"\n",
             load("(2, 1): Can't convert x(string) to int64"), false,
             [](const Config& c) {
                 EXPECT_EQ(c.BindHost, "0.0.0.0");  // set before the wrong value
                 EXPECT_EQ(c.SMTPHost, "");         // not looked at
             }},
        // captcha_expiration: integer nanoseconds or a duration text.
        Case{"expiration_integer", kLoadable + "captcha_expiration = 600\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.CaptchaExpiration, 600); }},
        Case{"expiration_text", kLoadable + "captcha_expiration = \"1h30m\"\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.CaptchaExpiration, 90 * minute); }},
        Case{"expiration_fraction", kLoadable + "captcha_expiration = \"1.5h\"\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.CaptchaExpiration, 90 * minute); }},
        Case{"expiration_micro", kLoadable + "captcha_expiration = \"2\u00b5s3\u03bcs\"\n", "",
             true, [](const Config& c) { EXPECT_EQ(c.CaptchaExpiration, 5000); }},
        Case{"expiration_zero_negative", kLoadable + "CAPTCHA_EXPIRATION = \"-10m\"\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.CaptchaExpiration, -10 * minute); }},
        Case{"expiration_float", "captcha_expiration = 1.5\n" + kLoadable,
             load("(1, 1): Can't convert 1.5(float64) to duration"), false},
        Case{"expiration_bad_unit", "captcha_expiration = \"10x\"\n" + kLoadable,
             load("(1, 1): Can't convert 10x(string) to duration. time: unknown unit \"x\" in "
                  "duration \"10x\""),
             false},
        Case{"expiration_no_unit", "captcha_expiration = \"90\"\n",
             load("(1, 1): Can't convert 90(string) to duration. time: missing unit in duration "
                  "\"90\""),
             false},
        Case{"expiration_overflow", "captcha_expiration = \"3000000h\"\n",
             load("(1, 1): Can't convert 3000000h(string) to duration. time: invalid duration "
                  "\"3000000h\""),
             false},
        // Key forms: exact, then capitals; nothing else; top level only.
        Case{"capitals", kLoadable + "BIND_PORT = 9000\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 9000); }},
        Case{"mixed_case_ignored", kLoadable + "Bind_Port = 9000\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 8000); }},
        Case{"exact_before_capitals", kLoadable + "BIND_PORT = 9000\nbind_port = 9001\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 9001); }},
        Case{"exact_wrong_capitals_right", "BIND_PORT = 9000\nbind_port = \"9001\"\n",
             load("(2, 1): Can't convert 9001(string) to int64"), false},
        Case{"quoted_key", kLoadable + "\"bind_port\" = 9002\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 9002); }},
        Case{"under_table_header", kLoadable + "[server]\nbind_port = 9000\nsmtp_port = \"x\"\n",
             "", true, [](const Config& c) { EXPECT_EQ(c.BindPort, 8000); }},
        Case{"dotted_key", kLoadable + "server.bind_port = 9000\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 8000); }},
        Case{"unknown_keys", kLoadable + "debug = true\n[[extra]]\nbind_port = \"x\"\n", "", true},
        // Syntax errors, with the reader's position and description.
        Case{"syntax", kLoadable + "bind_port = \n", load("(7, 13): "), false, nullptr, true},
        Case{"description_kept_on_one_line", "bind_port =i\nx = 1\n", load("(1, 13): "), false,
             nullptr, true},
        Case{"columns_count_characters", "smtp_host = \"\u00e9\u00e9\u00e9\" x\n",
             load("(1, 19): "), false, nullptr, true},
        Case{"duplicate", kLoadable + "smtp_host = \"other\"\n",
             load("(7, 13): The following key was defined twice: smtp_host"), false},
        Case{"duplicate_quoted", "\"a b\" = 1\n\"a b\" = 2\n",
             load("(2, 9): The following key was defined twice: \"a b\""), false},
        Case{"duplicate_dotted", "x.'y'.z = 1\nx . 'y' . z = 2\n",
             load("(2, 15): The following key was defined twice: x.'y'.z"), false},
        Case{"duplicate_inline", "t = {\"a=\" = \"=\", \"a=\" = 2}\n",
             load("(1, 25): The following key was defined twice: \"a=\""), false},
        Case{"duplicate_table", "[t]\n[\"t\"]\n",
             load("(2, 1): The following key was defined twice: \"t\""), false},
        Case{"duplicate_table_bare", "[t]\n[t]\n",
             load("(2, 1): The following key was defined twice: t"), false},
        // Byte-order marks.
        Case{"utf8_bom", "\xEF\xBB\xBF" + kLoadable + "BIND_PORT = 1\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 1); }},
        Case{"utf8_bom_columns",
             "\xEF\xBB\xBF"
             "bind_port = \"1\"\n",
             load("(1, 1): Can't convert 1(string) to int64"), false},
        Case{"utf16_bom", std::string("\xFF\xFEs\0=\0", 6), load("("), false, nullptr, true},
        // The single read of 10000 bytes.
        Case{"cut_inside_number", cutFile("bind_port = 12345\n", 15, 12000), "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 123); }},
        Case{"exactly_10000_bytes", cutFile("bind_port = 12345\n", 18, 0), "", true,
             [](const Config& c) { EXPECT_EQ(c.BindPort, 12345); }},
        Case{"cut_inside_string", cutFile("bind_host = \"127.0.0.1\"\n", 15, 10001),
             load("(8, 16): Error while parsing string: encountered end-of-file"), false, nullptr,
             true},
        // Sizes the engine cannot draw are refused after the eleven checks.
        Case{"negative_sizes",
             kLoadable + "captcha_length = -1\ncaptcha_width = -240\ncaptcha_height = -80\n",
             bad("captcha_length", kPositive) + bad("captcha_width", kPositive) +
                 bad("captcha_height", kPositive),
             false},
        Case{"negative_after_eleven", "captcha_width = -1\ncaptcha_length = 0\n",
             missing("smtp_host") + bad("smtp_port", kPort) + missing("smtp_username") +
                 missing("smtp_password") + missing("smtp_receiver") +
                 missing("captcha_directory") + missing("captcha_length") +
                 bad("captcha_width", kPositive),
             false},
        Case{"too_low", kLoadable + "captcha_length = 1\ncaptcha_width = 15\ncaptcha_height = 15\n",
             bad("captcha_height", "too small to draw 1 digit"), false},
        Case{"too_narrow",
             kLoadable + "captcha_length = 1\ncaptcha_width = 10\ncaptcha_height = 100\n",
             bad("captcha_width", "too small to draw 1 digit"), false},
        // Too large is said to be too large, under the longer side.
        Case{"too_wide", kLoadable + "captcha_width = 100000\ncaptcha_height = 1000\n",
             bad("captcha_width", "too large to draw: a picture has at most 67108864 pixels"),
             false},
        Case{"too_high", kLoadable + "captcha_width = 240\ncaptcha_height = 9223372036854775807\n",
             bad("captcha_height", "too large to draw: a picture has at most 67108864 pixels"),
             false},
        Case{"smallest_safe",
             kLoadable + "captcha_length = 20\ncaptcha_width = 16\ncaptcha_height = 16\n", "",
             true},
        // Optional keys: absent they keep the presets; present they are typed and checked.
        Case{"optional_presets", kLoadable, "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.CaptchaStore, "");
                 EXPECT_EQ(c.CaptchaMaxLive, 0);
                 EXPECT_FALSE(c.ReplyToVisitor);
             }},
        Case{"optional_set",
             kLoadable + "captcha_store = \"memory\"\ncaptcha_max_live = 3\n"
                         "REPLY_TO_VISITOR = true\n",
             "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.CaptchaStore, "memory");
                 EXPECT_EQ(c.CaptchaMaxLive, 3);
                 EXPECT_TRUE(c.ReplyToVisitor);
             }},
        // site_name ends the subject; the spam traps are off unless set.
        Case{"spam_and_site_presets", kLoadable, "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.SiteName, "example.com");
                 EXPECT_EQ(c.HoneypotField, "");
                 EXPECT_EQ(c.MinFillTime, 0);
             }},
        Case{"spam_and_site_set",
             kLoadable + "site_name = \"Ex\u00e4mple GmbH\"\nhoneypot_field = \"web-site_2\"\n"
                         "min_fill_time = \"3s\"\n",
             "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.SiteName, "Ex\xc3\xa4mple GmbH");
                 EXPECT_EQ(c.HoneypotField, "web-site_2");
                 EXPECT_EQ(c.MinFillTime, 3000000000);
             }},
        Case{"site_name_empty", kLoadable + "site_name = \"\"\n",
             bad("site_name", "should not be empty"), false},
        Case{"site_name_two_lines", kLoadable + "site_name = \"a\\r\\nBcc: x@y\"\n",
             bad("site_name", "should be one line without control characters"), false},
        Case{"site_name_long", kLoadable + "site_name = \"" + std::string(201, 'a') + "\"\n",
             bad("site_name", "should be at most 200 bytes"), false},
        Case{"honeypot_a_form_member", kLoadable + "honeypot_field = \"captchaID\"\n",
             bad("honeypot_field", "should not be one of the form's own members"), false},
        Case{"honeypot_not_ascii", kLoadable + "honeypot_field = \"web site\"\n",
             bad("honeypot_field", "should be ASCII letters, digits, '_' or '-'"), false},
        Case{"honeypot_long", kLoadable + "honeypot_field = \"" + std::string(65, 'h') + "\"\n",
             bad("honeypot_field", "should be at most 64 characters"), false},
        Case{"min_fill_time_negative", kLoadable + "min_fill_time = \"-1s\"\n",
             bad("min_fill_time", "should be 0 (off) or a positive duration"), false},
        Case{"min_fill_time_float", kLoadable + "min_fill_time = 1.5\n",
             load("(7, 1): Can't convert 1.5(float64) to duration"), false},
        // The audio captcha: off unless set; the language is checked either way.
        Case{"audio_presets", kLoadable, "", true,
             [](const Config& c) {
                 EXPECT_FALSE(c.CaptchaAudio);
                 EXPECT_EQ(c.CaptchaAudioLanguage, "en");
             }},
        Case{"audio_set", kLoadable + "captcha_audio = true\ncaptcha_audio_language = \"de\"\n", "",
             true,
             [](const Config& c) {
                 EXPECT_TRUE(c.CaptchaAudio);
                 EXPECT_EQ(c.CaptchaAudioLanguage, "de");
             }},
        Case{"audio_unknown_language", kLoadable + "captcha_audio_language = \"xx\"\n",
             bad("captcha_audio_language", "should be one of de, en, es, fr, it, nl, pl, pt"),
             false},
        Case{"audio_too_many_digits",
             kLoadable + "captcha_audio = true\ncaptcha_length = 51\ncaptcha_width = 2000\n",
             bad("captcha_audio", "needs a captcha_length of at most 50"), false},
        // The proof of work: off unless set; a ceiling and no picture only with it.
        Case{"pow_presets", kLoadable, "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.CaptchaProofOfWork, 0);
                 EXPECT_EQ(c.CaptchaProofOfWorkMax, 0);
                 EXPECT_TRUE(c.CaptchaPicture);
             }},
        Case{"pow_set",
             kLoadable +
                 "captcha_proof_of_work = 20\ncaptcha_proof_of_work_max = 2000\n"
                 "captcha_picture = false\n",
             "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.CaptchaProofOfWork, 20);
                 EXPECT_EQ(c.CaptchaProofOfWorkMax, 2000);
                 EXPECT_FALSE(c.CaptchaPicture);
             }},
        Case{"pow_ceiling_at_floor",
             kLoadable + "captcha_proof_of_work = 5\ncaptcha_proof_of_work_max = 5\n", "", true},
        Case{"pow_largest", kLoadable + "captcha_proof_of_work = 100000\n", "", true},
        Case{"pow_negative", kLoadable + "captcha_proof_of_work = -1\n",
             bad("captcha_proof_of_work", "should be 0 (off) or a positive integer of at most 100000"),
             false},
        Case{"pow_past_the_bound", kLoadable + "captcha_proof_of_work = 100001\n",
             bad("captcha_proof_of_work", "should be 0 (off) or a positive integer of at most 100000"),
             false},
        Case{"pow_max_alone", kLoadable + "captcha_proof_of_work_max = 10\n",
             bad("captcha_proof_of_work_max", "needs captcha_proof_of_work"), false},
        Case{"pow_max_below",
             kLoadable + "captcha_proof_of_work = 10\ncaptcha_proof_of_work_max = 9\n",
             bad("captcha_proof_of_work_max", "should be at least captcha_proof_of_work"), false},
        Case{"pow_max_past_the_bound",
             kLoadable + "captcha_proof_of_work = 10\ncaptcha_proof_of_work_max = 100001\n",
             bad("captcha_proof_of_work_max", "should be at most 100000"), false},
        Case{"pow_not_integer", kLoadable + "captcha_proof_of_work = \"10\"\n",
             load("(7, 1): Can't convert 10(string) to int64"), false},
        Case{"no_picture_alone", kLoadable + "captcha_picture = false\n",
             bad("captcha_picture", "false needs captcha_proof_of_work"), false},
        Case{"no_picture_audio",
             kLoadable +
                 "captcha_proof_of_work = 1\ncaptcha_picture = false\ncaptcha_audio = true\n",
             bad("captcha_audio", "needs captcha_picture (the digits it speaks)"), false},
        Case{"pow_honeypot_member",
             kLoadable + "captcha_proof_of_work = 1\nhoneypot_field = \"proofOfWork\"\n",
             bad("honeypot_field", "should not be one of the form's own members"), false},
        Case{"honeypot_proof_member_without_pow",
             kLoadable + "honeypot_field = \"proofOfWork\"\n", "", true},
        Case{"audio_not_bool", kLoadable + "captcha_audio = 1\n",
             load("(7, 1): Can't convert 1(int64) to bool"), false},
        Case{"reply_to_visitor_not_bool", kLoadable + "reply_to_visitor = \"yes\"\n",
             load("(7, 1): Can't convert yes(string) to bool"), false},
        Case{"captcha_max_live_negative", kLoadable + "captcha_max_live = -1\n",
             bad("captcha_max_live", "should be 0 (no cap) or a positive integer"), false},
        // captcha_store: the Redis URL is parsed at load; the reasons never show the URL,
        // which may hold a password.
        Case{"captcha_store_unknown_scheme", kLoadable + "captcha_store = \"memcached://x\"\n",
             bad("captcha_store", kStoreShape),
             false},
        Case{
            "captcha_store_redis",
            kLoadable + "captcha_store = \"redis://:pw%40x@127.0.0.1:6380/2\"\n", "", true,
            [](const Config& c) { EXPECT_EQ(c.CaptchaStore, "redis://:pw%40x@127.0.0.1:6380/2"); }},
        Case{"captcha_store_bad_port", kLoadable + "captcha_store = \"redis://h:0/0\"\n",
             bad("captcha_store", "the port should be an integer in 1-65535"), false},
        Case{"captcha_store_user_and_password",
             kLoadable + "captcha_store = \"redis://admin:hunter2@h:6379/0\"\n", "", true,
             [](const Config& c) {
                 EXPECT_EQ(SettingsOf(c).store.choice.redis.username, "admin");
                 EXPECT_EQ(SettingsOf(c).store.choice.redis.password, "hunter2");
             }},
        Case{"captcha_store_user_without_password",
             kLoadable + "captcha_store = \"redis://hunter2@h:6379/0\"\n",
             bad("captcha_store",
                 "a user name needs a password (write redis://user:password@host:port/db)"),
             false},
        Case{"captcha_store_tls", kLoadable + "captcha_store = \"rediss://:hunter2@h:6379/0\"\n",
             "", true,
             [](const Config& c) {
                 EXPECT_EQ(SettingsOf(c).store.choice.kind, store::Choice::Kind::redis);
                 EXPECT_TRUE(SettingsOf(c).store.choice.redis.tls);
             }},
        Case{"captcha_store_sentinel",
             kLoadable + "captcha_store = \"redis-sentinel://a:1,b/3#main\"\n"
                         "captcha_store_sentinel_password = \"hunter2\"\n",
             "", true,
             [](const Config& c) {
                 EXPECT_EQ(SettingsOf(c).store.choice.redis.master, "main");
                 EXPECT_EQ(SettingsOf(c).store.choice.redis.sentinels.size(), 2u);
                 EXPECT_EQ(SettingsOf(c).store.choice.keys.sentinelPassword, "hunter2");
             }},
        // The keys that go with a Redis store need the form they serve, and readable files.
        Case{"ca_file_without_tls",
             kLoadable + "captcha_store = \"redis://h\"\ncaptcha_store_ca_file = \"/etc/passwd\"\n",
             bad("captcha_store_ca_file", "needs a rediss:// or rediss-sentinel:// captcha_store"),
             false},
        Case{"ca_file_missing",
             kLoadable + "captcha_store = \"rediss://h\"\n"
                         "captcha_store_ca_file = \"/nonexistent/ca.pem\"\n",
             bad("captcha_store_ca_file", "should be a readable file: No such file or directory"),
             false},
        Case{"ca_file_directory",
             kLoadable + "captcha_store = \"rediss://h\"\ncaptcha_store_ca_file = \"/etc\"\n",
             bad("captcha_store_ca_file", "should be a readable file: not a regular file"), false},
        Case{"ca_file_readable",
             kLoadable + "captcha_store = \"rediss://h\"\ncaptcha_store_ca_file = \"/etc/passwd\"\n",
             "", true},
        Case{"cert_without_key",
             kLoadable + "captcha_store = \"rediss://h\"\n"
                         "captcha_store_cert_file = \"/etc/passwd\"\n",
             bad("captcha_store_cert_file", "needs captcha_store_key_file too"), false},
        Case{"key_without_cert",
             kLoadable + "captcha_store = \"rediss://h\"\n"
                         "captcha_store_key_file = \"/etc/passwd\"\n",
             bad("captcha_store_key_file", "needs captcha_store_cert_file too"), false},
        Case{"sentinel_password_without_sentinels",
             kLoadable + "captcha_store = \"redis://h\"\n"
                         "captcha_store_sentinel_password = \"hunter2\"\n",
             bad("captcha_store_sentinel_password",
                 "needs a redis-sentinel:// or rediss-sentinel:// captcha_store"),
             false},
        Case{"captcha_store_redis_needs_a_lifetime",
             kLoadable + "captcha_store = \"redis://h\"\ncaptcha_expiration = 0\n",
             bad("captcha_store", "a Redis store needs a positive captcha_expiration"), false},
        Case{"captcha_store_memory_takes_any_lifetime",
             kLoadable + "captcha_store = \"memory\"\ncaptcha_expiration = \"-1s\"\n", "", true},
        // metrics_address: an IP address (IPv6 in brackets) and a port, not the service's own.
        Case{"metrics_address_ipv4", kLoadable + "metrics_address = \"127.0.0.1:9464\"\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.MetricsAddress, "127.0.0.1:9464"); }},
        Case{"metrics_address_ipv6", kLoadable + "metrics_address = \"[::1]:9464\"\n", "", true},
        Case{"metrics_address_other_family_same_port",
             kLoadable + "metrics_address = \"[::1]:8000\"\n", "", true},
        Case{"metrics_address_absent", kLoadable, "", true,
             [](const Config& c) { EXPECT_EQ(c.MetricsAddress, ""); }},
        // Written empty is not left out: refused like any other malformed address.
        Case{"metrics_address_empty", kLoadable + "metrics_address = \"\"\n",
             bad("metrics_address", kMetricsAddress), false},
        Case{"METRICS_ADDRESS_empty", kLoadable + "METRICS_ADDRESS = \"\"\n",
             bad("metrics_address", kMetricsAddress), false},
        Case{"metrics_address_not_a_string", kLoadable + "metrics_address = 9464\n",
             load("(7, 1): Can't convert 9464(int64) to string"), false},
        Case{"metrics_address_host_name", kLoadable + "metrics_address = \"localhost:9464\"\n",
             bad("metrics_address", kMetricsAddress), false},
        Case{"metrics_address_service_port", kLoadable + "metrics_address = \"127.0.0.1:8000\"\n",
             bad("metrics_address", kMetricsPort), false},
        Case{"metrics_address_wildcard_on_service_port",
             kLoadable + "bind_port = 9000\nmetrics_address = \"[::]:9000\"\n",
             bad("metrics_address", kMetricsPort), false},
        Case{"metrics_address_service_on_wildcard",
             kLoadable + "bind_host = \"0.0.0.0\"\nmetrics_address = \"127.0.0.1:8000\"\n",
             bad("metrics_address", kMetricsPort), false},
        // The mail queue, the picture sweep and the stop: optional, typed and checked even
        // without a queue directory.
        Case{"queue_presets", kLoadable, "", true,
             [](const Config& c) {
                 EXPECT_FALSE(c.CaptchaDirectorySweep);
                 EXPECT_EQ(c.MailQueueDirectory, "");
                 EXPECT_EQ(c.MailQueueRetry, minute);
                 EXPECT_EQ(c.MailQueueLifetime, 120 * 60 * minute);
                 EXPECT_EQ(c.MailQueueMax, 10000);
                 EXPECT_EQ(c.ShutdownTimeout, minute / 2);
             }},
        Case{"queue_set",
             kLoadable + "captcha_directory_sweep = true\nmail_queue_directory = \"/var/q\"\n"
                         "mail_queue_retry = \"30s\"\nmail_queue_lifetime = \"48h\"\n"
                         "mail_queue_max = 5\nshutdown_timeout = 0\n",
             "", true,
             [](const Config& c) {
                 EXPECT_TRUE(c.CaptchaDirectorySweep);
                 EXPECT_EQ(c.MailQueueDirectory, "/var/q");
                 EXPECT_EQ(c.MailQueueRetry, minute / 2);
                 EXPECT_EQ(c.MailQueueLifetime, 48 * 60 * minute);
                 EXPECT_EQ(c.MailQueueMax, 5);
                 EXPECT_EQ(c.ShutdownTimeout, 0);
             }},
        Case{"queue_values_refused",
             kLoadable + "mail_queue_retry = \"0s\"\nmail_queue_lifetime = \"-1h\"\n"
                         "mail_queue_max = 0\nshutdown_timeout = \"-1s\"\n",
             bad("mail_queue_retry", "should be a positive duration") +
                 bad("mail_queue_lifetime", "should be a positive duration") +
                 bad("mail_queue_max", kPositive) +
                 bad("shutdown_timeout", "should be 0 or a positive duration"),
             false},
        Case{"queue_in_the_published_directory",
             kLoadable + "mail_queue_directory = \"/var/www/./captcha/\"\n",
             bad("mail_queue_directory", "should not be the captcha directory"), false},
        Case{"queue_beside_the_published_directory",
             kLoadable + "mail_queue_directory = \"/var/www/captcha-queue\"\n", "", true},
        Case{"queue_retry_as_float", kLoadable + "mail_queue_retry = 1.5\n",
             load("(7, 1): Can't convert 1.5(float64) to duration"), false},
        Case{"queue_max_as_string", kLoadable + "mail_queue_max = \"10\"\n",
             load("(7, 1): Can't convert 10(string) to int64"), false},
        Case{"sweep_as_string", kLoadable + "captcha_directory_sweep = \"yes\"\n",
             load("(7, 1): Can't convert yes(string) to bool"), false},
        Case{"captcha_store_after_sizes",
             kLoadable + "captcha_width = -1\ncaptcha_store = \"redis://h:x\"\n"
                         "captcha_max_live = -1\n",
             bad("captcha_width", kPositive) +
                 bad("captcha_store", "the port should be an integer in 1-65535") +
                 bad("captcha_max_live", "should be 0 (no cap) or a positive integer"),
             false},
        // A sender apart from the login: absent, the login is the sender.
        Case{"sender_absent", kLoadable, "", true,
             [](const Config& c) { EXPECT_EQ(c.SMTPSender, ""); }},
        Case{"sender_with_a_login_that_is_no_address",
             replaceAll(kLoadable, "\"form@example.com\"", "\"apikey\"") +
                 "smtp_sender = \"Contact form <contact@example.com>\"\n",
             "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.SMTPUsername, "apikey");
                 EXPECT_EQ(c.SMTPSender, "Contact form <contact@example.com>");
             }},
        Case{"sender_capitals", kLoadable + "SMTP_SENDER = \"contact@example.com\"\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.SMTPSender, "contact@example.com"); }},
        Case{"sender_not_an_address", kLoadable + "smtp_sender = \"apikey\"\n",
             bad("smtp_sender", kSenderShape),
             false},
        Case{"sender_two_lines", kLoadable + "smtp_sender = \"a@example.com\\nBcc: b@example.com\"\n",
             bad("smtp_sender", "should be one line without control characters"), false},
        Case{"sender_as_integer", kLoadable + "smtp_sender = 1\n",
             load("(7, 1): Can't convert 1(int64) to string"), false},
        // Checked after the other keys, each failure on its line.
        Case{"sender_after_the_others",
             kLoadable + "shutdown_timeout = \"-1s\"\nsmtp_sender = \"Contact form\"\n",
             bad("shutdown_timeout", "should be 0 or a positive duration") +
                 bad("smtp_sender", kSenderShape),
             false},
        // The client name and the Message-ID: absent, as before.
        Case{"helo_absent", kLoadable, "", true,
             [](const Config& c) {
                 EXPECT_EQ(c.SMTPHeloName, "");
                 EXPECT_FALSE(c.MailMessageId);
             }},
        Case{"helo_written_empty", kLoadable + "smtp_helo_name = \"\"\n",
             bad("smtp_helo_name", "should not be written empty: leave the key out instead"),
             false},
        Case{"helo_and_message_id",
             kLoadable + "smtp_helo_name = \"web1.example.com\"\nmail_message_id = true\n", "",
             true,
             [](const Config& c) {
                 EXPECT_EQ(c.SMTPHeloName, "web1.example.com");
                 EXPECT_TRUE(c.MailMessageId);
             }},
        Case{"helo_address_literal", kLoadable + "smtp_helo_name = \"[192.0.2.1]\"\n", "", true,
             [](const Config& c) { EXPECT_EQ(c.SMTPHeloName, "[192.0.2.1]"); }},
        Case{"helo_bare_address", kLoadable + "smtp_helo_name = \"192.0.2.1\"\n",
             bad("smtp_helo_name",
                 "should be an address literal, in brackets: [192.0.2.1] or [IPv6:2001:db8::1]"),
             false},
        Case{"helo_not_a_name", kLoadable + "smtp_helo_name = \"web 1\"\n",
             bad("smtp_helo_name",
                 "should be a host name, such as mail.example.com, or an address literal, such "
                 "as [192.0.2.1]"),
             false},
        Case{"message_id_as_string", kLoadable + "mail_message_id = \"yes\"\n",
             load("(7, 1): Can't convert yes(string) to bool"), false}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The [[contact_form]] tables: a form each, the keys it leaves out from the top level, and
// every mistake named with its table and key.
const std::string kForm = "[[contact_form]]\npath = \"/api/sales/send\"\n";

INSTANTIATE_TEST_SUITE_P(
    Forms, ConfigFile,
    testing::Values(
        Case{"form_one_receiver", kLoadable + kForm + "smtp_receiver = \"sales@example.com\"\n", "",
             true,
             [](const Config& c) {
                 ASSERT_EQ(c.ContactForms.size(), 1u);
                 EXPECT_EQ(c.ContactForms[0].Path, "/api/sales/send");
                 EXPECT_EQ(c.ContactForms[0].SMTPReceiver,
                           std::vector<std::string>{"sales@example.com"});
                 const Settings s = SettingsOf(c);
                 ASSERT_EQ(s.service.forms.size(), 2u);
                 EXPECT_EQ(s.service.forms[0].settings.path, "/api/contact/send");
                 EXPECT_EQ(s.service.forms[1].mail.receivers,
                           std::vector<std::string>{"sales@example.com"});
             }},
        Case{"form_inherits_the_top_level",
             "site_name = \"example.org\"\nreply_to_visitor = true\nhoneypot_field = \"url\"\n"
             "min_fill_time = \"3s\"\n" +
                 kLoadable + kForm,
             "", true,
             [](const Config& c) {
                 const ServiceSettings::Form form = SettingsOf(c).service.forms.at(1);
                 EXPECT_EQ(form.settings.path, "/api/sales/send");
                 EXPECT_EQ(form.mail.receivers, std::vector<std::string>{"office@example.com"});
                 EXPECT_EQ(form.mail.siteName, "example.org");
                 EXPECT_TRUE(form.mail.replyToVisitor);
                 EXPECT_EQ(form.settings.honeypotField, "url");
                 EXPECT_EQ(form.settings.minFillTime, std::chrono::seconds(3));
             }},
        Case{"form_own_values",
             "honeypot_field = \"url\"\n" + kLoadable + kForm +
                 "smtp_receiver = [\"a@example.com\", \"b@example.com\"]\n"
                 "site_name = \"sales.example.org\"\nreply_to_visitor = true\n"
                 "honeypot_field = \"\"\nmin_fill_time = 2000000000\n"
                 "[[contact_form]]\npath = \"/api/support\"\n",
             "", true,
             [](const Config& c) {
                 const Settings s = SettingsOf(c);
                 ASSERT_EQ(s.service.forms.size(), 3u);
                 const ServiceSettings::Form& form = s.service.forms[1];
                 EXPECT_EQ(form.mail.receivers,
                           (std::vector<std::string>{"a@example.com", "b@example.com"}));
                 EXPECT_EQ(form.mail.siteName, "sales.example.org");
                 EXPECT_TRUE(form.mail.replyToVisitor);
                 EXPECT_EQ(form.settings.honeypotField, "");
                 EXPECT_EQ(form.settings.minFillTime, std::chrono::seconds(2));
                 EXPECT_EQ(s.service.forms[2].settings.path, "/api/support");
                 EXPECT_EQ(s.service.forms[2].settings.honeypotField, "url");
                 EXPECT_EQ(s.service.EndpointPaths(),
                           (std::vector<std::string>{"/api/captcha/new", "/api/contact/send",
                                                     "/api/sales/send", "/api/support"}));
             }},
        Case{"form_single_table", kLoadable + "[contact_form]\npath = \"/api/a\"\n",
             bad("contact_form", "should be [[contact_form]] tables, one for each form"), false},
        Case{"form_not_a_table", "contact_form = \"/api/a\"\n" + kLoadable,
             bad("contact_form", "should be [[contact_form]] tables, one for each form"), false},
        Case{"form_missing_path", kLoadable + "[[contact_form]]\nsite_name = \"a.example\"\n",
             missing("contact_form[1].path"), false},
        Case{"form_repeated_path", kLoadable + kForm + kForm,
             bad("contact_form[2].path", "should be unique: another form has this path"), false},
        Case{"form_top_level_path", kLoadable + "[[contact_form]]\npath = \"/api/contact/send\"\n",
             bad("contact_form[1].path", "should be unique: another form has this path"), false},
        Case{"form_captcha_path", kLoadable + "[[contact_form]]\npath = \"/api/captcha/new\"\n",
             bad("contact_form[1].path", "should not be a captcha endpoint"), false},
        Case{"form_path_outside_api", kLoadable + "[[contact_form]]\npath = \"/contact\"\n",
             bad("contact_form[1].path", "should be a path under /api/"), false},
        Case{"form_path_not_plain", kLoadable + "[[contact_form]]\npath = \"/api/a/../b\"\n",
             bad("contact_form[1].path",
                 "should be a plain path, without empty, '.' or '..' segments or a final '/'"),
             false},
        Case{"form_path_not_a_string", kLoadable + "[[contact_form]]\npath = 1\n",
             bad("contact_form[1].path", "(8, 1): Can't convert 1(int64) to string"), false},
        Case{"form_unknown_key", kLoadable + kForm + "receiver = \"a@example.com\"\n",
             bad("contact_form[1].receiver",
                 "should be one of path, smtp_receiver, site_name, reply_to_visitor, "
                 "honeypot_field, min_fill_time"),
             false},
        Case{"form_receiver_not_an_address", kLoadable + kForm + "smtp_receiver = \"sales\"\n",
             bad("contact_form[1].smtp_receiver",
                 "\"sales\" should be an address (mail: missing '@' or angle-addr)"),
             false},
        Case{"form_receiver_with_name",
             kLoadable + kForm + "smtp_receiver = [\"Sales <sales@example.com>\"]\n",
             bad("contact_form[1].smtp_receiver",
                 "\"Sales <sales@example.com>\" should be a bare address, without a display "
                 "name or comment"),
             false},
        Case{"form_receivers_empty", kLoadable + kForm + "smtp_receiver = []\n",
             bad("contact_form[1].smtp_receiver", "should not be empty"), false},
        Case{"form_receiver_not_a_string", kLoadable + kForm + "smtp_receiver = [\"a@b.c\", 2]\n",
             bad("contact_form[1].smtp_receiver", "(9, 1): Can't convert 2(int64) to string"),
             false},
        Case{"form_table_for_a_scalar", kLoadable + kForm + "[contact_form.site_name]\nx = 1\n",
             bad("contact_form[1].site_name", "(9, 15): Can't convert {x = 1}(table) to string"),
             false},
        Case{"form_bad_site_name", kLoadable + kForm + "site_name = \"\"\n",
             bad("contact_form[1].site_name", "should not be empty"), false},
        Case{"form_honeypot_member", kLoadable + kForm + "honeypot_field = \"email\"\n",
             bad("contact_form[1].honeypot_field", "should not be one of the form's own members"),
             false},
        Case{"form_negative_fill_time", kLoadable + kForm + "min_fill_time = -1\n",
             bad("contact_form[1].min_fill_time", "should be 0 (off) or a positive duration"),
             false},
        Case{"form_reply_to_not_bool", kLoadable + kForm + "reply_to_visitor = \"yes\"\n",
             bad("contact_form[1].reply_to_visitor", "(9, 1): Can't convert yes(string) to bool"),
             false},
        // Every mistake of every table, after those of the top-level keys.
        Case{"form_every_mistake",
             "bind_port = 0\n" + kLoadable +
                 "[[contact_form]]\nsite_name = \"\"\n[[contact_form]]\npath = \"/x\"\n",
             bad("bind_port", kPort) + missing("contact_form[1].path") +
                 bad("contact_form[1].site_name", "should not be empty") +
                 bad("contact_form[2].path", "should be a path under /api/"),
             false}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST_F(ConfigFile, EmptyFile) {
    std::string path = write("");
    bool loaded;
    EXPECT_EQ(parse(path, loaded),
              "ERROR: cannot read config file " + base::Quote(path) + ": EOF\n");
    EXPECT_FALSE(loaded);
}

TEST_F(ConfigFile, MissingFile) {
    std::string path = dir_ + "/absent \"x\".conf";
    bool loaded;
    EXPECT_EQ(parse(path, loaded), "ERROR: cannot open config file " + base::Quote(path) +
                                       ": No such file or directory\n");
    EXPECT_FALSE(loaded);
}

TEST_F(ConfigFile, Directory) {
    bool loaded;
    EXPECT_EQ(parse(dir_, loaded),
              "ERROR: cannot read config file " + base::Quote(dir_) + ": Is a directory\n");
    EXPECT_FALSE(loaded);
}

// Every malformed listening address is refused with the same line.
TEST(ParseText, MetricsAddressForms) {
    for (const char* address :
         {"", "127.0.0.1", "127.0.0.1:", ":9464", "::1:9464", "[::1]", "[::1]9464",
          "[127.0.0.1]:9464", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:09464",
          "127.0.0.1:+9464", "127.0.0.1: 9464", "127.0.0.1:9464 ", "localhost:9464",
          "[fe80::1%eth0]:9464", "127.0.0.1:99999999999999999999"}) {
        Config c;
        std::vector<std::string> lines =
            ParseText(kLoadable + "metrics_address = " + base::Quote(address) + "\n", "s.conf", c);
        ASSERT_EQ(lines.size(), 1u) << address;
        EXPECT_EQ(lines[0],
                  replaceAll(bad("metrics_address", kMetricsAddress), "{q}", base::Quote("s.conf")))
            << address;
    }
    for (const char* address :
         {"127.0.0.1:1", "10.0.0.1:65535", "[::]:9464", "[2001:db8::1]:9464", "0.0.0.0:9100"}) {
        Config c;
        EXPECT_TRUE(
            ParseText(kLoadable + "metrics_address = " + base::Quote(address) + "\n", "s.conf", c)
                .empty())
            << address;
    }
}

// The service's own keys refuse values that would start but could not work: durations under
// a millisecond (an integer is nanoseconds), a first attempt past the mail exchange's limit, a
// difficulty no visitor pays, and texts written empty where leaving the key out means
// something. The original keys keep their reading: captcha_expiration = 10 is 10 ns.
TEST(ParseText, RefusesValuesThatCannotWork) {
    const std::string shortOne =
        "should be at least 1 ms: an integer is read as nanoseconds, so write a unit, such as "
        "\"10s\"";
    const std::string shortOrZero =
        "should be 0 or at least 1 ms: an integer is read as nanoseconds, so write a unit, such "
        "as \"10s\"";
    const std::string empty = "should not be written empty: leave the key out instead";
    const struct {
        std::string lines;
        std::string key;  // "" when the file loads
        std::string reason;
    } cases[] = {
        {"min_fill_time = 3", "min_fill_time", shortOrZero},
        {"min_fill_time = \"999us\"", "min_fill_time", shortOrZero},
        {"min_fill_time = \"1ms\"", "", ""},
        {"min_fill_time = 0", "", ""},
        {"mail_queue_retry = 10", "mail_queue_retry", shortOne},
        {"mail_queue_lifetime = 999999", "mail_queue_lifetime", shortOne},
        {"mail_queue_lifetime = 1000000", "", ""},
        {"mail_queue_first_attempt = 10", "mail_queue_first_attempt", shortOne},
        {"shutdown_timeout = 1", "shutdown_timeout", shortOrZero},
        {"shutdown_timeout = 0", "", ""},
        {"min_fill_time = \"10m\"\ncaptcha_expiration = \"10m\"", "min_fill_time",
         "should be shorter than captcha_expiration, or no answer comes in time"},
        {"min_fill_time = \"10m\"\ncaptcha_expiration = \"10m1s\"", "", ""},
        {"mail_queue_first_attempt = \"2m\"", "", ""},
        {"mail_queue_first_attempt = \"2m0.001s\"", "mail_queue_first_attempt",
         "should be at most 120 s, the longest a whole mail exchange may take: the visitor never "
         "waits longer"},
        {"captcha_proof_of_work = 100000\ncaptcha_proof_of_work_max = 100000", "", ""},
        {"captcha_proof_of_work = 100000000", "captcha_proof_of_work",
         "should be 0 (off) or a positive integer of at most 100000"},
        {"captcha_proof_of_work = 128\ncaptcha_proof_of_work_max = 100001",
         "captcha_proof_of_work_max", "should be at most 100000"},
        {"captcha_store = \"\"", "captcha_store", empty},
        {"CAPTCHA_STORE = \"\"", "captcha_store", empty},
        {"captcha_store = \"rediss://h\"\ncaptcha_store_ca_file = \"\"", "captcha_store_ca_file",
         empty},
        {"captcha_store = \"rediss://h\"\ncaptcha_store_cert_file = \"\"",
         "captcha_store_cert_file", empty},
        {"captcha_store = \"rediss://h\"\ncaptcha_store_key_file = \"\"", "captcha_store_key_file",
         empty},
        {"captcha_store_sentinel_password = \"\"", "captcha_store_sentinel_password", empty},
        {"honeypot_field = \"\"", "honeypot_field", empty},
        {"mail_queue_directory = \"\"", "mail_queue_directory", empty},
        {"smtp_sender = \"\"", "smtp_sender", empty},
        // The original key keeps its documented reading.
        {"captcha_expiration = 10", "", ""},
    };
    for (const auto& c : cases) {
        Config config;
        std::vector<std::string> lines = ParseText(kLoadable + c.lines + "\n", "s.conf", config);
        std::vector<std::string> want;
        if (!c.key.empty()) {
            want.push_back(replaceAll(bad(c.key, c.reason), "{q}", base::Quote("s.conf")));
        }
        EXPECT_EQ(lines, want) << c.lines;
        for (const std::string& line : lines) {
            EXPECT_EQ(unlisted(line), std::vector<std::string>{});
        }
    }
    Config tiny;
    ASSERT_TRUE(ParseText(kLoadable + "captcha_expiration = 10\n", "s.conf", tiny).empty());
    EXPECT_EQ(tiny.CaptchaExpiration, 10);
}

// The list of reasons matches a filled "{}" and nothing looser.
TEST(LoaderReasons, MatchTheirFilledParts) {
    const struct {
        const char* key;
        const char* reason;
        bool missing;
        bool listed;
    } cases[] = {
        {"bind_host", "should be a valid IP address", false, true},
        {"bind_port", "should be a valid IP address", false, false},
        {"smtp_host", "", true, true},
        {"smtp_host", "", false, false},
        {"captcha_audio_language", "should be one of de, en", false, true},
        {"captcha_audio_language", "should be one of ", false, false},
        {"captcha_store_ca_file", "should be a readable file: Permission denied", false, true},
        {"mail_queue_first_attempt",
         "should be at most 120 s, the longest a whole mail exchange may take: the visitor never "
         "waits longer",
         false, true},
        {"mail_queue_first_attempt", "should be at most 120 s", false, false},
        {"captcha_store", "the port should be an integer in 1-65535", false, true},
        {"honeypot_field", "should not be written empty: leave the key out instead", false, true},
        {"site_name", "should not be written empty: leave the key out instead", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLoaderReason(c.key, c.reason, c.missing), c.listed)
            << c.key << ": " << c.reason;
    }
}

// Refusals that come from the parsers of addresses and URLs are listed too.
TEST(LoaderReasons, HoldWhatTheParsersRefuse) {
    for (const char* lines : {
             "smtp_sender = \"a@example.com, b@example.com\"",
             "smtp_sender = \"Contact form <a@example.com\"",
             "smtp_sender = \"\\\"Contact form <a@example.com>\"",
             "smtp_sender = \"a@example.com (Contact form\"",
             "smtp_sender = \"Contact form\"",
             "smtp_sender = \"kontakt@b\u00fcro.de\"",
             "captcha_store = \"redis://h:1/x\"",
             "captcha_store = \"redis://h/0?x=1\"",
             "captcha_store = \"redis://:@h\"",
             "captcha_store = \"redis-sentinel://h/0\"",
             "captcha_store = \"redis://[h]\"",
             "captcha_store = \"redis://::1\"",
             "captcha_store = \"redis://a b\"",
             "captcha_store = \"rediss://h\"\ncaptcha_store_cert_file = \"/nonexistent\"",
         }) {
        Config c;
        std::vector<std::string> printed = ParseText(kLoadable + lines + "\n", "s.conf", c);
        ASSERT_FALSE(printed.empty()) << lines;
        for (const std::string& line : printed) {
            EXPECT_EQ(unlisted(line), std::vector<std::string>{}) << lines;
        }
    }
}

TEST(ParseText, LeavesConfUntouchedAndPrintsNothing) {
    Conf = Config{};
    Config other;
    unit::StderrCapture stderrCapture;
    std::vector<std::string> lines = ParseText("bind_port = 0\n", "x.conf", other);
    EXPECT_EQ(stderrCapture.Stop(), "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "ERROR: bad value for 'bind_port' in config file \"x.conf\": " + kPort + "\n");
    EXPECT_EQ(other.BindPort, 0);
    EXPECT_EQ(Conf.BindPort, 8000);
}

}  // namespace
}  // namespace contactd
