// Tests of what the server adds to every answer: Date, Content-Length, reason phrases.
#include "http/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

namespace bhttp = boost::beast::http;

TEST(HttpDate, Format) {
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
    EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(FinishAnswer, StatusLineAndFraming) {
    struct Case {
        unsigned code;
        std::string body;
        std::string want;  // serialized, without the Date line
    } cases[] = {
        {200, "{}", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
        {418, "x", "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 1\r\n\r\nx"},
        {299, "", "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n\r\n"},
        // These statuses carry no body, whatever a handler wrote.
        {204, "dropped", "HTTP/1.1 204 No Content\r\n\r\n"},
        {304, "dropped", "HTTP/1.1 304 Not Modified\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Response w;
        w.version(11);
        w.result(c.code);
        w.set(bhttp::field::transfer_encoding, "chunked");  // never sent: the length is known
        w.body() = c.body;
        FinishAnswer(w);
        ASSERT_NE(w.find(bhttp::field::date), w.end()) << c.code;
        w.erase(bhttp::field::date);
        std::string out;
        SerializeAnswer(w, false, out);
        EXPECT_EQ(out, c.want) << c.code;
    }
}

TEST(FinishAnswer, KeepsAReasonAndADateTheHandlerSet) {
    Response w;
    w.version(10);
    w.result(418);
    w.reason("Teapot");
    w.set(bhttp::field::date, "then");
    FinishAnswer(w);
    std::string out;
    SerializeAnswer(w, true, out);
    EXPECT_EQ(out, "HTTP/1.0 418 Teapot\r\nDate: then\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace http
