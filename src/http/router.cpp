// The router: exact paths, a 301 to the canonical path, 404 for everything else, and the
// observer told of every answer.
#include <algorithm>
#include <chrono>
#include <string_view>

#include "http/answer.h"
#include "http/path.h"
#include "http/server.h"

namespace http {
namespace bhttp = boost::beast::http;

namespace {

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Splits a request target into its raw path and raw query. Takes the origin form "/p?q" and
// the absolute form "scheme://authority/p?q"; anything else ("*", "host:port", "p") is
// refused.
bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
    if (target.empty()) return false;
    if (target[0] != '/') {
        size_t colon = target.find("://");
        if (colon == 0 || colon == std::string_view::npos) return false;
        for (size_t i = 0; i < colon; ++i) {
            if (!isSchemeChar(target[i], i == 0)) return false;
        }
        target.remove_prefix(colon + 3);
        size_t start = target.find_first_of("/?");
        target = start == std::string_view::npos ? std::string_view() : target.substr(start);
    }
    size_t mark = target.find('?');
    path = target.substr(0, mark);
    query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    return true;
}

void badRequest(Response& w) {
    SetTextAnswer(w, 400, "400 Bad Request\n");
    w.keep_alive(false);
}

}  // namespace

void Router::Handle(std::string path, Handler handler) {
    routes_[std::move(path)] = std::move(handler);
}

std::vector<std::string> Router::Paths() const {
    std::vector<std::string> paths;
    for (const auto& route : routes_) paths.push_back(route.first);
    std::sort(paths.begin(), paths.end());
    return paths;
}

void Router::Observe(Observer observer) { observer_ = std::move(observer); }

const Handler* Router::match(Response& w, const Request& r, std::string_view& route) const {
    std::string_view rawPath, rawQuery;
    if (!splitTarget(r.target(), rawPath, rawQuery)) {
        badRequest(w);
        return nullptr;
    }
    base::Result<std::string> decoded = UnescapePath(rawPath);
    if (!decoded.ok()) {
        badRequest(w);
        return nullptr;
    }
    const std::string& path = *decoded;
    std::string clean = CleanPath(path);
    if (clean != path) {
        std::string location = EscapePath(clean);
        if (!rawQuery.empty()) {
            location.push_back('?');
            location.append(rawQuery);
        }
        // A target can be far longer than an answer's field may be; such a client gets told
        // so rather than a redirect it could not follow anyway.
        if (location.size() > maxLocationBytes) {
            SetTextAnswer(w, 414, "414 URI Too Long\n");
            return nullptr;
        }
        w.result(bhttp::status::moved_permanently);
        w.set(bhttp::field::location, location);
        return nullptr;
    }
    auto found = routes_.find(path);
    if (found == routes_.end()) {
        SetTextAnswer(w, 404, "404 page not found\n");
        return nullptr;
    }
    route = found->first;
    return &found->second;
}

boost::asio::awaitable<void> Router::Serve(Response& w, const Request& r) const {
    using Clock = std::chrono::steady_clock;
    // Without an observer the clock is not read at all.
    const Clock::time_point start = observer_ ? Clock::now() : Clock::time_point();
    std::string_view route;
    if (const Handler* handler = match(w, r, route)) co_await (*handler)(w, r);
    if (observer_) observer_(route, w.result_int(), Clock::now() - start);
}

}  // namespace http
