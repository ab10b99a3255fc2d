// Tests of the router: exact paths, the 404 answer, 301 to the canonical path, 400 for
// targets it cannot read, and the observer of its answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Sends requests through a Router without a socket: route() builds a request, runs the Serve
// coroutine to its end and returns the response for inspection. The fixture registers handleNew
// under one path. The counter here tells an answer made by that handler from one the router made
// itself. It is shared by the whole process, so it is set back to zero before each test, and again
// before each case where a loop checks it.
int handled = 0;

// Echoes the target as the handler received it, so that a test can tell from the body that this
// handler answered.
asio::awaitable<void> handleNew(Response& w, const Request& r) {
    ++handled;
    w.result(bhttp::status::ok);
    w.body() = "new " + std::string(r.target());
    co_return;
}

asio::awaitable<void> handleSlow(Response& w, const Request&) {
    // Blocks inside the handler, which gives the observer test a known least duration to look for.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.result(418);
    co_return;
}

Response route(const Router& router, const std::string& target,
               bhttp::verb method = bhttp::verb::get) {
    // Beast writes HTTP/1.1 as 11. Connections of that version persist by default, so keep_alive()
    // turns false only if the answer asks for the close.
    Request r{method, target, 11};
    Response w;
    w.version(11);
    w.result(bhttp::status::ok);
    asio::io_context ioc;
    std::exception_ptr failure;
    // co_spawn only queues the coroutine; it runs inside ioc.run(), which returns once it has
    // finished. The locals it refers to therefore outlive it.
    asio::co_spawn(ioc, router.Serve(w, r), [&](std::exception_ptr e) { failure = e; });
    ioc.run();
    // An exception from Serve would otherwise go unnoticed, and the test would examine a half-made
    // response.
    if (failure) std::rethrow_exception(failure);
    return w;
}

class RouterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        router_.Handle("/api/captcha/new", handleNew);
        handled = 0;
    }
    Router router_;
};

// The path is decoded, then cleaned, and a path that cleaning changes is redirected whether or not
// a route exists: "/a%2F%2Fb" decodes to "/a//b" and goes to "/a/b". The query takes no part in
// matching and is carried over as sent, though a bare "?" is dropped. A trailing slash survives
// cleaning, so "/api/captcha/new/" is a different path and gets 404.
TEST_F(RouterTest, Targets) {
    struct Case {
        const char* target;
        unsigned status;
        const char* location;  // for 301
    } cases[] = {
        {"/api/captcha/new", 200, nullptr},
        {"/api/captcha/new?x=1&y", 200, nullptr},
        {"/api/captcha/new?", 200, nullptr},
        {"/api%2Fcaptcha%2Fnew", 200, nullptr},
        {"/api/captcha/n%65w?q", 200, nullptr},
        {"http://example.com/api/captcha/new", 200, nullptr},
        {"http://example.com:8000/api/captcha/new?x", 200, nullptr},
        {"/api/captcha/new/", 404, nullptr},
        {"/api/captcha/new%2F", 404, nullptr},
        {"/api/captcha", 404, nullptr},
        {"/API/captcha/new", 404, nullptr},
        {"/", 404, nullptr},
        {"/x?", 404, nullptr},
        {"//api/captcha/new", 301, "/api/captcha/new"},
        {"//api/captcha/new?a=b&c=%2F", 301, "/api/captcha/new?a=b&c=%2F"},
        {"//api/captcha/new?", 301, "/api/captcha/new"},
        {"/api/./captcha/new", 301, "/api/captcha/new"},
        {"/api/x/../captcha/new?q", 301, "/api/captcha/new?q"},
        {"/../api/captcha/new", 301, "/api/captcha/new"},
        {"/api//", 301, "/api/"},
        {"/a/.?q", 301, "/a?q"},
        {"/a%2F%2Fb", 301, "/a/b"},
        {"/%2e%2e/api/captcha/new", 301, "/api/captcha/new"},
        {"/sp%20ace//x", 301, "/sp%20ace/x"},
        // A decoded line break must not end up raw in the Location header.
        {"/x%0d%0aSet-Cookie:%20a//", 301, "/x%0D%0ASet-Cookie:%20a/"},
        {"HTTP://example.com//api/captcha/new?q=1", 301, "/api/captcha/new?q=1"},
        {"http://example.com", 301, "/"},
        {"http://example.com?q", 301, "/?q"},
        {"/a%zz", 400, nullptr},
        {"/a%4", 400, nullptr},
        {"/a%", 400, nullptr},
        {"*", 400, nullptr},
        {"example.com:80", 400, nullptr},
        {"://x/", 400, nullptr},
        {"1http://x/", 400, nullptr},
    };
    for (const Case& c : cases) {
        handled = 0;
        Response w = route(router_, c.target);
        EXPECT_EQ(w.result_int(), c.status) << c.target;
        // Redirects and errors must not reach the handler, and a match must run it exactly once.
        EXPECT_EQ(handled, c.status == 200 ? 1 : 0) << c.target;
        if (c.status == 301) {
            EXPECT_EQ(w[bhttp::field::location], c.location) << c.target;
            EXPECT_EQ(w.body(), "") << c.target;
        }
        if (c.status == 400) {
            // An unreadable target ends the connection, unlike the 404 and 414 answers, which keep
            // it alive.
            EXPECT_FALSE(w.keep_alive()) << c.target;
        }
    }
}

TEST_F(RouterTest, RedirectsUpToTheLocationBound) {
    // The Location is the cleaned path, escaped, and the query: one byte less than the target.
    const std::string fits = "//x?" + std::string(maxLocationBytes - 3, 'q');
    Response w = route(router_, fits);
    EXPECT_EQ(w.result_int(), 301);
    EXPECT_EQ(w[bhttp::field::location].size(), maxLocationBytes);
    // The last target is itself shorter than the bound. Each 0x7f byte becomes "%7F"; the division
    // loses at most two bytes and "/a/" adds three, so the Location is over the bound whatever its
    // value.
    for (const std::string& target :
         {fits + "q", "//x?" + std::string(64 * 1024, 'q'), "//" + std::string(70000, 'p'),
          // Escaping makes the Location three times as long as the decoded path.
          "/a//" + std::string(maxLocationBytes / 3, '\x7f')}) {
        Response big = route(router_, target);
        EXPECT_EQ(big.result_int(), 414) << target.size();
        EXPECT_EQ(big.body(), "414 URI Too Long\n");
        EXPECT_EQ(big.find(bhttp::field::location), big.end());
        EXPECT_TRUE(big.keep_alive());
    }
}

TEST_F(RouterTest, NotFoundAnswer) {
    Response w = route(router_, "/nothing/here");
    EXPECT_EQ(w.result_int(), 404);
    EXPECT_EQ(w[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(w["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_TRUE(w.keep_alive());
}

TEST_F(RouterTest, MethodPlaysNoPart) {
    for (bhttp::verb method : {bhttp::verb::get, bhttp::verb::post, bhttp::verb::head,
                               bhttp::verb::delete_, bhttp::verb::options}) {
        handled = 0;
        EXPECT_EQ(route(router_, "/api/captcha/new", method).body(), "new /api/captcha/new");
        EXPECT_EQ(handled, 1);
        EXPECT_EQ(route(router_, "/other", method).result_int(), 404);
        EXPECT_EQ(route(router_, "//api/captcha/new", method).result_int(), 301);
        // Still 1: neither the 404 nor the redirect ran the handler.
        EXPECT_EQ(handled, 1);
    }
}

// The observer hears of every answer once, after it is made: the route that answered (none
// for the router's own answers), the status the handler or the router set, and a time that
// covers the handler's work.
TEST_F(RouterTest, ObserverIsToldOfEveryAnswer) {
    struct Heard {
        // A copy, since the view passed to the observer need not stay valid after the call.
        std::string route;
        unsigned status;
        std::chrono::steady_clock::duration elapsed;
    };
    std::vector<Heard> heard;
    router_.Handle("/slow", handleSlow);
    router_.Observe(
        [&](std::string_view route, unsigned status, std::chrono::steady_clock::duration elapsed) {
            heard.push_back({std::string(route), status, elapsed});
        });
    // The observer gets the path as registered, not the target as sent, so the query is missing
    // from the first case's route.
    struct Case {
        const char* target;
        const char* route;
        unsigned status;
    } cases[] = {
        {"/api/captcha/new?q", "/api/captcha/new", 200},
        {"/slow", "/slow", 418},
        {"/nothing", "", 404},
        {"//api/captcha/new", "", 301},
        {"/a%zz", "", 400},
    };
    for (const Case& c : cases) {
        heard.clear();
        Response w = route(router_, c.target);
        // Stops the test here on a wrong count, because heard[0] is read next.
        ASSERT_EQ(heard.size(), 1u) << c.target;
        EXPECT_EQ(heard[0].route, c.route) << c.target;
        EXPECT_EQ(heard[0].status, c.status) << c.target;
        EXPECT_EQ(heard[0].status, w.result_int()) << c.target;
        // Zero is allowed, as a quick answer may take less than one tick of the clock.
        EXPECT_GE(heard[0].elapsed, std::chrono::steady_clock::duration::zero()) << c.target;
    }
    heard.clear();
    route(router_, "/slow");
    ASSERT_EQ(heard.size(), 1u);
    // sleep_for waits at least the time given, so this lower bound holds on a busy machine, where
    // an upper bound might not.
    EXPECT_GE(heard[0].elapsed, std::chrono::milliseconds(20));
}

TEST_F(RouterTest, EmptyRouterAnswers404Everywhere) {
    // A router of its own, because the fixture's already has a route. "/" is clean as it stands,
    // so it gets 404 and no redirect.
    Router empty;
    EXPECT_EQ(route(empty, "/api/captcha/new").result_int(), 404);
    EXPECT_EQ(route(empty, "/").result_int(), 404);
}

}  // namespace
}  // namespace http
