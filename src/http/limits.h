// The server's limits in one place: time limits, size limits, the connection cap and the
// pauses of the accept loop. Tests pass smaller values through Limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

using Duration = std::chrono::steady_clock::duration;

// Time to receive a whole request header, counted from the connection's start or, on a
// kept-alive connection, from the first byte of the next request.
inline constexpr std::chrono::seconds kHeaderReadTimeout{10};
// Time to receive a whole request body once its header is in.
inline constexpr std::chrono::seconds kBodyReadTimeout{30};
// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// Time to write one answer (and a 100 Continue).
inline constexpr std::chrono::seconds kWriteTimeout{30};
// After an answer that ends the connection, what the client still sends is read and dropped
// for this long (or up to kMaxLingerBytes) so that closing does not reset the connection
// before the client has read the answer.
inline constexpr std::chrono::milliseconds kLingerTimeout{500};
inline constexpr std::size_t kMaxLingerBytes = 1 << 20;

// Request line and header fields together; larger gets 431 and the connection is closed.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Request body; larger gets 413 and the connection is closed.
inline constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

// The longest Location a redirect to the canonical path carries; a longer one gets 414.
inline constexpr std::size_t kMaxLocationBytes = 8 * 1024;

// Connections served at once; past this the listener stops accepting until one ends, and the
// kernel's backlog holds the rest. The open-file limit may allow fewer (ConnectionCapFor).
inline constexpr std::size_t kMaxConnections = 10000;
// Descriptors each connection is counted for: its own socket, and the one its request may
// open (the mail-out's connection, a picture file, a store connection).
inline constexpr std::uint64_t kDescriptorsPerConnection = 2;
// Descriptors kept apart from connections: standard streams, the listener, the event loop's
// own, the resolver, the store's idle connections, the log.
inline constexpr std::uint64_t kReservedDescriptors = 64;

// Memory that all requests still being read may hold together (read buffers, parsed fields,
// bodies); the request that would pass it gets 503 and its connection is closed.
inline constexpr std::size_t kMaxPendingRequestBytes = 256 << 20;
// How often a listener at the cap looks again.
inline constexpr std::chrono::milliseconds kCapRecheckInterval{10};

// Pause after a temporary accept failure: the first, doubled for each further failure in a
// row, never more than the maximum.
inline constexpr std::chrono::milliseconds kFirstAcceptPause{5};
inline constexpr std::chrono::milliseconds kMaxAcceptPause{1000};

struct Limits {
    Duration header_read = kHeaderReadTimeout;
    Duration body_read = kBodyReadTimeout;
    Duration idle = kIdleTimeout;
    Duration write = kWriteTimeout;
    Duration linger = kLingerTimeout;
    std::size_t max_linger_bytes = kMaxLingerBytes;
    std::size_t max_header_bytes = kMaxHeaderBytes;
    std::uint64_t max_body_bytes = kMaxBodyBytes;
    std::size_t max_connections = kMaxConnections;
    std::size_t max_pending_bytes = kMaxPendingRequestBytes;
};

}  // namespace http
