// The contact mail's optional Reply-To: which visitor texts may become one.
#include "service/contact_mail.h"

#include <gtest/gtest.h>

#include <string>

namespace contactd {
namespace {

TEST(ReplyToAddress, OnlyASingleBareAddress) {
    const std::string local64(64, 'a');
    const std::string domain = std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(57, 'd') + ".org";  // 189 bytes
    const std::string longest = local64 + "@" + domain;        // 254 bytes
    ASSERT_EQ(longest.size(), 254u);

    const std::string accepted[] = {"ada@example.org", "first.last+tag@sub.example.co.uk", longest};
    for (const auto& text : accepted) EXPECT_EQ(replyToAddress(text), text) << text;

    const std::string refused[] = {
        "",
        "ada@example.org\r\nBcc: victim@example.net",
        "ada@example.org\n",
        "ada@exa\tmple.org",
        "Ada <ada@example.org>",
        "<ada@example.org>",
        "ada@example.org (Ada)",
        "ada@example.org, eve@example.net",
        "ada@example.org eve@example.net",
        "ad\xc3\xa9@example.org",
        "ada",
        "@example.org",
        longest + "x",
        std::string("ada@example.org\0x", 17),
    };
    for (const auto& text : refused) EXPECT_EQ(replyToAddress(text), std::nullopt) << text;
}

}  // namespace
}  // namespace contactd
