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
inline constexpr std::chrono::seconds headerReadTimeout{10};
// Time to receive a whole request body once its header is in.
inline constexpr std::chrono::seconds bodyReadTimeout{30};
// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::seconds idleTimeout{60};
// Time to write one answer (and a 100 Continue).
inline constexpr std::chrono::seconds writeTimeout{30};
// After an answer that ends the connection, what the client still sends is read and dropped
// for this long (or up to maxLingerBytes) so that closing does not reset the connection
// before the client has read the answer.
inline constexpr std::chrono::milliseconds lingerTimeout{500};
inline constexpr std::size_t maxLingerBytes = 1 << 20;

// Request line and header fields together; larger gets 431 and the connection is closed.
inline constexpr std::size_t maxHeaderBytes = 1 << 20;
// Request body; larger gets 413 and the connection is closed.
inline constexpr std::uint64_t maxBodyBytes = 1 << 20;

// The longest Location a redirect to the canonical path carries; a longer one gets 414.
inline constexpr std::size_t maxLocationBytes = std::size_t{8} << 10;

// Connections served at once; past this the listener stops accepting until one ends, and the
// kernel's backlog holds the rest. The open-file limit may allow fewer (ConnectionCapFor).
inline constexpr std::size_t maxConnections = 10000;
// Descriptors each connection is counted for: its own socket, and the one its request may
// open (the mail-out's connection, a picture file, a store connection).
inline constexpr std::uint64_t descriptorsPerConnection = 2;
// Descriptors kept apart from connections: standard streams, the listener, the event loop's
// own, the resolver, the store's idle connections, the log.
inline constexpr std::uint64_t reservedDescriptors = 64;

// Memory that all requests still being read may hold together (read buffers, parsed fields,
// bodies); the request that would pass it gets 503 and its connection is closed.
inline constexpr std::size_t maxPendingRequestBytes = 256 << 20;
// How often a listener at the cap looks again.
inline constexpr std::chrono::milliseconds capRecheckInterval{10};

// Pause after a temporary accept failure: the first, doubled for each further failure in a
// row, never more than the maximum.
inline constexpr std::chrono::milliseconds firstAcceptPause{5};
inline constexpr std::chrono::milliseconds maxAcceptPause{1000};

struct Limits {
    Duration headerRead = headerReadTimeout;
    Duration bodyRead = bodyReadTimeout;
    Duration idle = idleTimeout;
    Duration write = writeTimeout;
    Duration linger = lingerTimeout;
    std::size_t lingerBytes = maxLingerBytes;
    std::size_t headerBytes = maxHeaderBytes;
    std::uint64_t bodyBytes = maxBodyBytes;
    std::size_t connections = maxConnections;
    std::size_t pendingBytes = maxPendingRequestBytes;
};

}  // namespace http
