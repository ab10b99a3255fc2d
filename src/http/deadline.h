// Time limits of a connection: before every read and write the connection says how long the
// step may take; a socket that overruns is closed, which ends the pending operation.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

#include "http/limits.h"

namespace http {

// Streams without a clock (Beast's test stream in unit tests) run without time limits.
template <class Stream>
class Deadline {
  public:
    explicit Deadline(Stream&) {}
    void Limit(Duration) {}
    void Clear() {}
};

// One timer per connection, moved only when a limit ends earlier than the timer is set for;
// otherwise setting a limit is a store, and a timer that fires early is set again for the
// current limit. Steady traffic so costs a timer operation every few seconds instead of two
// for every read and write. Must be used on the socket's strand.
template <>
class Deadline<boost::asio::ip::tcp::socket> {
  public:
    explicit Deadline(boost::asio::ip::tcp::socket& socket);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The current step must end within `limit` from now.
    void Limit(Duration limit);
    // No limit until the next Limit: a handler takes as long as it takes.
    void Clear();

  private:
    struct State;
    static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at);
    static void expired(const std::shared_ptr<State>& state, const boost::system::error_code& ec);

    std::shared_ptr<State> state_;
};

}  // namespace http
