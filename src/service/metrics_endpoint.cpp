// The metrics listener's two paths: GET /metrics (the Prometheus text format) and GET
// /healthz (200 "ok", or 503 and the reason). Both take GET and HEAD only.
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "http/answer.h"
#include "service/service.h"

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

void Service::MetricsRoutes(http::Router& router) {
    router.Handle("/metrics", std::bind_front(&Service::HandleMetrics, this));
    router.Handle("/healthz", std::bind_front(&Service::HandleHealth, this));
}

boost::asio::awaitable<void> Service::HandleMetrics(http::Response& w, const http::Request& r) {
    if (!readOnly(w, r)) co_return;
    w.result(200);
    w.set(boost::beast::http::field::content_type, metricsContentType);
    w.set(boost::beast::http::field::cache_control, "no-store");
    w.body() = metrics_.Exposition();
}

boost::asio::awaitable<void> Service::HandleHealth(http::Response& w, const http::Request& r) {
    if (!readOnly(w, r)) co_return;
    // While nobody issues or answers captchas the store's last outcome grows old: a probe
    // keeps it current, at most once a second however many checks come.
    if (health_.ClaimProbe(Health::Clock::now())) {
        base::Error err = co_await store_->Probe();
        if (err) {
            logStoreUnavailable(err.message());
            health_.StoreFailed(err.message());
        } else {
            health_.StoreReached();
        }
    }
    std::optional<std::string> problem = health_.Problem();
    http::SetTextAnswer(w, problem ? 503 : 200, problem ? *problem + "\n" : "ok\n");
    w.set(boost::beast::http::field::cache_control, "no-store");
}

}  // namespace contactd
