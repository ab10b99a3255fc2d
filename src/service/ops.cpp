// The metrics listener's two paths and their shared method check.
#include "service/ops.h"

#include <boost/beast/http/field.hpp>
#include <functional>
#include <optional>
#include <string>

#include "http/answer.h"

namespace contactd {

namespace {

constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// True for GET and HEAD; anything else is answered 405 here.
bool readOnly(http::Response& w, const http::Request& r) {
    namespace bhttp = boost::beast::http;
    if (r.method() == bhttp::verb::get || r.method() == bhttp::verb::head) return true;
    http::SetTextAnswer(w, 405, "405 method not allowed\n");
    w.set(bhttp::field::allow, "GET, HEAD");
    return false;
}

}  // namespace

void OpsApi::Routes(http::Router& router) {
    router.Handle("/metrics", std::bind_front(&OpsApi::HandleMetrics, this));
    router.Handle("/healthz", std::bind_front(&OpsApi::HandleHealth, this));
}

boost::asio::awaitable<void> OpsApi::HandleMetrics(http::Response& w, const http::Request& r) {
    if (!readOnly(w, r)) co_return;
    w.result(200);
    w.set(boost::beast::http::field::content_type, metricsContentType);
    w.set(boost::beast::http::field::cache_control, "no-store");
    w.body() = metrics_.Exposition();
}

boost::asio::awaitable<void> OpsApi::HandleHealth(http::Response& w, const http::Request& r) {
    if (!readOnly(w, r)) co_return;
    // While nobody issues or answers captchas the store's last outcome grows old: a probe
    // keeps it current, at most once a second however many checks come.
    if (health_.ClaimProbe(Health::Clock::now())) {
        base::Error err = co_await store_.Probe();
        if (err) {
            storeHealth_.ProbeFailed(err.message());
        } else {
            storeHealth_.Reached();
        }
    }
    std::optional<std::string> problem = health_.Problem();
    http::SetTextAnswer(w, problem ? 503 : 200, problem ? *problem + "\n" : "ok\n");
    w.set(boost::beast::http::field::cache_control, "no-store");
}

}  // namespace contactd
