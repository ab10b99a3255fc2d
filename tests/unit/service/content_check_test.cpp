// What the content check takes from a request and a mail: the forwarded client address and
// the Message-ID.
#include "service/content_check.h"

#include <gtest/gtest.h>

#include <string>

namespace contactd {
namespace {

TEST(ForwardedAddress, TakesTheLastAddressWhenItIsOne) {
    struct Case {
        const char* value;
        const char* address;
    };
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {" 203.0.113.7\t", "203.0.113.7"},
        {"2001:db8::1", "2001:db8::1"},
        // The nearest proxy appends the address it saw; what comes before is the client's say.
        {"10.0.0.1, 203.0.113.7", "203.0.113.7"},
        {"203.0.113.7, evil", ""},
        {"", ""},
        {"unknown", ""},
        {"203.0.113.7:443", ""},
        {"[2001:db8::1]", ""},
        {"203.0.113.7\r\nX: y", ""},
        {"203.0.113.256", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ForwardedAddress(c.value), c.address) << c.value;
}

TEST(MessageIdOf, ReadsTheHeaderBlockOnly) {
    EXPECT_EQ(MessageIdOf("From: a@example.com\r\nMessage-ID: <1@example.com>\r\n\r\nbody"),
              "<1@example.com>");
    EXPECT_EQ(MessageIdOf("message-id:<2@example.com>\r\n\r\n"), "<2@example.com>");
    EXPECT_EQ(MessageIdOf("From: a@example.com\r\n\r\nMessage-ID: <in-body@example.com>\r\n"), "");
    EXPECT_EQ(MessageIdOf("X-Message-ID: <x@example.com>\r\n\r\n"), "");
    EXPECT_EQ(MessageIdOf("Message-ID: <no-body@example.com>\r\n"), "");
    EXPECT_EQ(MessageIdOf(""), "");
}

}  // namespace
}  // namespace contactd
