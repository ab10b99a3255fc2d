// The time limits of a TCP connection: one lazily moved timer per connection.
#include "http/deadline.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace http {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Shared with the pending wait, which may run after the connection has ended.
struct Deadline<asio::ip::tcp::socket>::State {
    explicit State(asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    asio::ip::tcp::socket* socket;  // null once the connection has ended
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();
};

void Deadline<asio::ip::tcp::socket>::expired(const std::shared_ptr<State>& state,
                                              const boost::system::error_code& ec) {
    if (ec || state->socket == nullptr) return;  // moved (a newer wait is pending) or ended
    if (Clock::now() >= state->deadline) {
        state->armed = Clock::time_point::max();
        boost::system::error_code ignored;
        state->socket->close(ignored);
        return;
    }
    arm(state, state->deadline);
}

void Deadline<asio::ip::tcp::socket>::arm(const std::shared_ptr<State>& state,
                                          Clock::time_point at) {
    state->armed = at;
    state->timer.expires_at(at);
    state->timer.async_wait([state](const boost::system::error_code& ec) { expired(state, ec); });
}

Deadline<asio::ip::tcp::socket>::Deadline(asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

Deadline<asio::ip::tcp::socket>::~Deadline() {
    state_->socket = nullptr;
    // Cancelling a timer fails only when the system cannot; the timer then
    // finds the socket gone and does nothing.
    try {
        state_->timer.cancel();
    } catch (const boost::system::system_error&) {
    }
}

void Deadline<asio::ip::tcp::socket>::Limit(Duration limit) {
    Clock::time_point at = Clock::now() + limit;
    state_->deadline = at;
    if (at < state_->armed) arm(state_, at);
}

void Deadline<asio::ip::tcp::socket>::Clear() { state_->deadline = Clock::time_point::max(); }

}  // namespace http
