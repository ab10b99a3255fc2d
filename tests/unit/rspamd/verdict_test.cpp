// The reply reader and the action table: what each reply becomes, and every reply refused.
#include "rspamd/verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace rspamd {
namespace {

TEST(Actions, EachNameMapsToItsTreatment) {
    struct Row {
        const char* name;
        Action action;
        Treatment treatment;
    };
    const Row rows[] = {
        {"no action", Action::noAction, Treatment::deliver},
        {"greylist", Action::greylist, Treatment::mark},
        {"add header", Action::addHeader, Treatment::mark},
        {"rewrite subject", Action::rewriteSubject, Treatment::mark},
        {"soft reject", Action::softReject, Treatment::mark},
        {"reject", Action::reject, Treatment::drop},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ParseAction(row.name), row.action);
        EXPECT_EQ(ActionName(row.action), row.name);
        EXPECT_EQ(TreatmentOf(row.action), row.treatment);
    }
    for (const char* unknown : {"", "Reject", "reject ", "add_header", "discard", "quarantine"}) {
        EXPECT_EQ(ParseAction(unknown), std::nullopt) << unknown;
    }
}

struct Good {
    const char* name;
    std::string body;
    Action action;
    double score;
    std::optional<std::string> subject;
};
void PrintTo(const Good& c, std::ostream* os) { *os << c.name; }

class ReplyRead : public testing::TestWithParam<Good> {};

TEST_P(ReplyRead, GivesTheVerdict) {
    base::Result<Verdict> verdict = ParseReply(GetParam().body);
    ASSERT_TRUE(verdict.ok()) << verdict.error().message();
    EXPECT_EQ(verdict->action, GetParam().action);
    EXPECT_DOUBLE_EQ(verdict->score, GetParam().score);
    EXPECT_EQ(verdict->subject, GetParam().subject);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyRead,
    testing::Values(
        // As rspamd 3.4 answers GTUBE.
        Good{"Gtube",
             R"({"is_skipped":true,"score":15.0,"required_score":15.0,"action":"reject",)"
             R"("symbols":{"GTUBE":{"name":"GTUBE","score":0.0,"metric_score":0.0}},)"
             R"("messages":{"smtp_message":"Gtube pattern"},"message-id":"x@y",)"
             R"("time_real":0.092989})",
             Action::reject, 15.0, std::nullopt},
        Good{"NoAction", R"({"score":0.0,"action":"no action","symbols":{}})", Action::noAction,
             0.0, std::nullopt},
        Good{"IntegerScore", R"({"action":"add header","score":7})", Action::addHeader, 7.0,
             std::nullopt},
        Good{"NegativeScore", R"({"action":"no action","score":-2.5})", Action::noAction, -2.5,
             std::nullopt},
        Good{"Rewrite", R"({"action":"rewrite subject","score":12.0,"subject":"***SPAM*** Hi"})",
             Action::rewriteSubject, 12.0, std::string("***SPAM*** Hi")},
        Good{"RewriteWithoutSubject", R"({"action":"rewrite subject","score":12.0})",
             Action::rewriteSubject, 12.0, std::nullopt},
        Good{"RewriteSubjectNotText", R"({"action":"rewrite subject","score":12,"subject":5})",
             Action::rewriteSubject, 12.0, std::nullopt},
        Good{"SubjectIgnoredForOtherActions", R"({"action":"add header","score":7,"subject":"x"})",
             Action::addHeader, 7.0, std::nullopt},
        Good{"EscapedSubject",
             R"({"action":"rewrite subject","score":9,"subject":"a\r\nBcc: x\u00e9"})",
             Action::rewriteSubject, 9.0, std::string("a\r\nBcc: x\xC3\xA9")},
        Good{"SoftReject", R"({"action":"soft reject","score":1})", Action::softReject, 1.0,
             std::nullopt},
        Good{"Greylist", R"({"action":"greylist","score":4.5})", Action::greylist, 4.5,
             std::nullopt}));

TEST(ReplyRefused, SaysWhy) {
    struct Bad {
        const char* name;
        std::string body;
        const char* reason;  // a part of the error's text
    };
    const Bad cases[] = {
        {"Empty", "", "not JSON"},
        {"Html", "<html>502 Bad Gateway</html>", "not JSON"},
        {"Truncated", R"({"action":"reject","sco)", "not JSON"},
        {"TrailingGarbage", R"({"action":"reject","score":1} x)", "not JSON"},
        {"Array", R"(["reject", 15])", "not a JSON object"},
        {"String", R"("reject")", "not a JSON object"},
        {"NoAction", R"({"score":15})", "no action"},
        {"ActionNotText", R"({"action":5,"score":15})", "no action"},
        {"UnknownAction", R"({"action":"discard","score":15})", "unknown action \"discard\""},
        {"NoScore", R"({"action":"reject"})", "no score"},
        {"ScoreText", R"({"action":"reject","score":"15"})", "no score"},
        {"ScoreNull", R"({"action":"reject","score":null})", "no score"},
        {"ScoreHuge", R"({"action":"add header","score":1e300})", "out of range"},
        {"ScoreHugeNegative", R"({"action":"no action","score":-1e7})", "out of range"},
        {"TooDeep", std::string(100, '[') + std::string(100, ']'), "not JSON"},
        {"Huge", R"({"action":"reject","score":1,"x":")" + std::string(maxReplyBytes, 'a') + "\"}",
         "larger than the limit"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        base::Result<Verdict> verdict = ParseReply(c.body);
        ASSERT_FALSE(verdict.ok());
        EXPECT_NE(verdict.error().message().find(c.reason), std::string::npos)
            << verdict.error().message();
    }
}

TEST(ReplyRefused, QuotesALongUnknownActionCutShort) {
    const std::string body = R"({"score":1,"action":")" + std::string(5000, 'x') + "\"}";
    base::Result<Verdict> verdict = ParseReply(body);
    ASSERT_FALSE(verdict.ok());
    EXPECT_LT(verdict.error().message().size(), 100u);
}

TEST(Score, ShowsTwoDecimals) {
    EXPECT_EQ(FormatScore(7.2), "7.20");
    EXPECT_EQ(FormatScore(15), "15.00");
    EXPECT_EQ(FormatScore(-1.505), "-1.50");  // -1.505 is a little above -1.505 in binary
    EXPECT_EQ(FormatScore(0.004), "0.00");
    EXPECT_EQ(FormatScore(maxScore), "1000000.00");
}

}  // namespace
}  // namespace rspamd
