// The Redis URL of captcha_store: what is accepted, into which fields, and the
// reason for everything refused (which never shows the password).
#include "store/redis_url.h"

#include <gtest/gtest.h>

#include <string>

namespace store {
namespace {

using Url = RedisUrl;

struct Case {
    const char* text;
    const char* reason;  // nullptr: accepted, with the fields below
    std::string host = "";
    int64_t port = 0;
    std::string password = "";
    int64_t db = 0;
    std::string username = "";
    bool tls = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

class ParseUrlTable : public testing::TestWithParam<Case> {};

TEST_P(ParseUrlTable, FieldsOrReason) {
    const Case& c = GetParam();
    base::Result<Url> parsed = ParseRedisUrl(c.text);
    const base::Error& err = parsed.error();
    if (c.reason == nullptr) {
        ASSERT_FALSE(err) << err.message();
        const Url& url = *parsed;
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.password, c.password);
        EXPECT_EQ(url.db, c.db);
        EXPECT_EQ(url.username, c.username);
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_TRUE(url.sentinels.empty());
        EXPECT_EQ(url.master, "");
    } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.reason);
        EXPECT_EQ(err.message().find("s3cr"), std::string::npos);
    }
}

const char* const kScheme =
    "should be \"memory\" or a Redis URL: redis://[[user]:password@]host[:port][/db], "
    "rediss://... over TLS, or "
    "redis-sentinel://[[user]:password@]host[:port][,host[:port]...][/db]#master "
    "(rediss-sentinel://... over TLS)";
const char* const kHost = "the host should be an IP address or a host name";
const char* const kPort = "the port should be an integer in 1-65535";
const char* const kDb = "the database should be a non-negative integer";
const char* const kEncode = "a '/', '?', '#' or '@' in the password should be percent-encoded";

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseUrlTable,
    testing::Values(
        Case{"redis://127.0.0.1:6379/0", nullptr, "127.0.0.1", 6379, "", 0},
        Case{"redis://cache.example.com:6380/15", nullptr, "cache.example.com", 6380, "", 15},
        // Port and database may be left out, as other Redis clients allow.
        Case{"redis://localhost", nullptr, "localhost", 6379, "", 0},
        Case{"redis://localhost/", nullptr, "localhost", 6379, "", 0},
        Case{"redis://10.0.0.1/3", nullptr, "10.0.0.1", 6379, "", 3},
        Case{"REDIS://h1:1/2147483647", nullptr, "h1", 1, "", 2147483647},
        Case{"redis://[::1]:65535/1", nullptr, "::1", 65535, "", 1},
        Case{"redis://[2001:db8::7]", nullptr, "2001:db8::7", 6379, "", 0},
        Case{"redis://:s3cret@127.0.0.1:6379/2", nullptr, "127.0.0.1", 6379, "s3cret", 2},
        // Percent escapes in the password, for the characters that end it.
        Case{"redis://:p%40ss%2Fw%3a%25@h:7/0", nullptr, "h", 7, "p@ss/w:%", 0},
        Case{"redis://:a:b@h", nullptr, "h", 6379, "a:b", 0},
        Case{"redis://x-1.y-2.example:6379/007", nullptr, "x-1.y-2.example", 6379, "", 7},
        // ACL users: AUTH user password; both percent-decoded.
        Case{"redis://user:s3cret@h:6379/0", nullptr, "h", 6379, "s3cret", 0, "user"},
        Case{"redis://app%3Aone:p%40ss@h", nullptr, "h", 6379, "p@ss", 0, "app:one"},
        // TLS, with or without a user.
        Case{"rediss://h:6379/0", nullptr, "h", 6379, "", 0, "", true},
        Case{"REDISS://:s3cret@10.0.0.1:6380/1", nullptr, "10.0.0.1", 6380, "s3cret", 1, "", true},
        Case{"rediss://u:s3cret@[::1]", nullptr, "::1", 6379, "s3cret", 0, "u", true}));

INSTANTIATE_TEST_SUITE_P(
    Refused, ParseUrlTable,
    testing::Values(
        Case{"", kScheme}, Case{"127.0.0.1:6379", kScheme}, Case{"memcached://h:1/0", kScheme},
        Case{"Memory", kScheme}, Case{"redis:/h:1/0", kScheme}, Case{"unix:///tmp/r.sock", kScheme},
        Case{"redisss://h:6379/0", kScheme}, Case{"sentinel://h:6379/0", kScheme},
        Case{"redis://", "the host is missing"}, Case{"redis:///0", "the host is missing"},
        Case{"redis://:6379/0", "the host is missing"},
        Case{"redis://:s3cret@", "the host is missing"},
        Case{"redis://:s3cret@:6379/0", "the host is missing"}, Case{"redis://h_1:6379/0", kHost},
        Case{"redis://-h:6379/0", kHost}, Case{"redis://h..x:6379/0", kHost},
        Case{"redis://h.:6379/0", kHost}, Case{"redis://256.1.1.1:6379/0", kHost},
        Case{"redis://1.2.3:6379/0", kHost}, Case{"redis://h%41:6379/0", kHost},
        Case{"redis://[::1:6379/0", kHost}, Case{"redis://[::1]x/0", kHost},
        Case{"redis://[127.0.0.1]:6379/0", "the host in brackets should be an IPv6 address"},
        Case{"redis://[fe80::1%25eth0]:6379/0", "the host in brackets should be an IPv6 address"},
        Case{"redis://::1:6379/0", "an IPv6 address should be written in brackets"},
        Case{"redis://h:0/0", kPort}, Case{"redis://h:65536/0", kPort}, Case{"redis://h:/0", kPort},
        Case{"redis://h:-1/0", kPort}, Case{"redis://h:+80/0", kPort},
        Case{"redis://h:99999999999999999999/0", kPort}, Case{"redis://[::1]:0", kPort},
        Case{"redis://h:6379/-1", kDb}, Case{"redis://h:6379/x", kDb},
        Case{"redis://h:6379/2147483648", kDb}, Case{"redis://h:6379/0/1", kDb},
        Case{"redis://h:6379/+1", kDb},
        Case{"redis://h:6379/0?db=1", "query options and fragments are not supported"},
        Case{"redis://h:6379?password=x", "query options and fragments are not supported"},
        Case{"redis://h:6379/0#x", "query options and fragments are not supported"},
        Case{"redis://s3cret@h:6379/0",
             "a user name needs a password (write redis://user:password@host:port/db)"},
        Case{"redis://user:@h:6379/0", "the password is empty"},
        Case{"redis://us%zz:s3cret@h:6379/0",
             "the user name holds a '%' that does not start a %XX escape"},
        // A fragment is the master's name of the sentinel form only.
        Case{"rediss://h:6379/0#mymaster", "query options and fragments are not supported"},
        Case{"redis://:@h:6379/0", "the password is empty"},
        Case{"redis://:s3cr%4@h:6379/0",
             "the password holds a '%' that does not start a %XX escape"},
        Case{"redis://:s3cr%zz@h:6379/0",
             "the password holds a '%' that does not start a %XX escape"},
        Case{"redis://:s3cr/et@h:6379/0", kEncode}, Case{"redis://:s3cr@et@h:6379/0", kEncode},
        Case{"redis://:s3cr?et@h:6379/0", kEncode},
        Case{"redis://h:6379/0 ",
             "should not hold spaces, control characters or non-ASCII bytes (percent-encode them "
             "in the password)"},
        Case{"redis://:s3cr\xc3\xa9t@h:6379/0",
             "should not hold spaces, control characters or non-ASCII bytes (percent-encode them "
             "in the password)"},
        Case{"redis://:s3cr\tt@h:6379/0",
             "should not hold spaces, control characters or non-ASCII bytes (percent-encode them "
             "in the password)"}));

TEST(ParseUrl, NulByteIsRefused) {
    EXPECT_FALSE(ParseRedisUrl(std::string_view("redis://h\0x:1/0", 15)).ok());
}

// The sentinel form: the sentinels, the database and the master's name.
struct SentinelCase {
    const char* text;
    const char* reason;  // nullptr: accepted, with the fields below
    std::vector<RedisEndpoint> sentinels = {};
    std::string master = "";
    int64_t db = 0;
    bool tls = false;
    std::string username = "";
    std::string password = "";
};

void PrintTo(const SentinelCase& c, std::ostream* os) { *os << c.text; }

class SentinelUrlTable : public testing::TestWithParam<SentinelCase> {};

TEST_P(SentinelUrlTable, FieldsOrReason) {
    const SentinelCase& c = GetParam();
    base::Result<Url> parsed = ParseRedisUrl(c.text);
    if (c.reason != nullptr) {
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), c.reason);
        EXPECT_EQ(parsed.error().message().find("s3cr"), std::string::npos);
        return;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->sentinels, c.sentinels);
    EXPECT_EQ(parsed->master, c.master);
    EXPECT_EQ(parsed->db, c.db);
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->username, c.username);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->host, "") << "the master is wherever the sentinels say";
}

const char* const kMaster =
    "the master's name is missing (write redis-sentinel://host:port/db#master)";

INSTANTIATE_TEST_SUITE_P(
    Forms, SentinelUrlTable,
    testing::Values(
        SentinelCase{
            "redis-sentinel://127.0.0.1#mymaster", nullptr, {{"127.0.0.1", 26379}}, "mymaster"},
        SentinelCase{"redis-sentinel://:s3cret@a:1,b,[::1]:3/2#m",
                     nullptr,
                     {{"a", 1}, {"b", 26379}, {"::1", 3}},
                     "m",
                     2,
                     false,
                     "",
                     "s3cret"},
        SentinelCase{"REDISS-SENTINEL://app:s3cret@h:26380/0#cache-1",
                     nullptr,
                     {{"h", 26380}},
                     "cache-1",
                     0,
                     true,
                     "app",
                     "s3cret"},
        SentinelCase{"redis-sentinel://h:26379/0", kMaster},
        SentinelCase{"redis-sentinel://h:26379/0#", kMaster},
        SentinelCase{"redis-sentinel://a,,b#m", "the host is missing"},
        SentinelCase{"redis-sentinel://a,#m", "the host is missing"},
        SentinelCase{"redis-sentinel://a:0#m", kPort}, SentinelCase{"redis-sentinel://a/x#m", kDb},
        SentinelCase{"redis-sentinel://a/0?x=1#m", "query options and fragments are not supported"},
        SentinelCase{"redis-sentinel://s3cret@a#m",
                     "a user name needs a password (write redis://user:password@host:port/db)"}));

TEST(EndpointText, BracketsIpv6) {
    EXPECT_EQ(EndpointText(Url{.host = "::1", .port = 7, .password = "", .db = 0}), "[::1]:7");
    EXPECT_EQ(EndpointText(Url{.host = "cache", .port = 6379, .password = "s3cret", .db = 1}),
              "cache:6379");
}

}  // namespace
}  // namespace store
