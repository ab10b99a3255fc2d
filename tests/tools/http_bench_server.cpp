// Benchmark peer: serves an empty router (every path answers 404) on 127.0.0.1.
// Usage: http-bench-server PORT THREADS
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "http/server.h"

// Binds a router without routes to the loopback address at the port given on the command line, and
// exits with 2 for bad arguments or with 1 once ListenAndServe returns an error.
int main(int argc, char** argv) {
    if (argc != 3) {
        base::WriteStderr("usage: http-bench-server PORT THREADS\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int threads = std::atoi(argv[2]);
    // atoi gives 0 for text such as "abc", so the lower bounds reject that too. Without the upper
    // bound, 65536 would wrap to port 0 in the cast.
    if (port <= 0 || port > 65535 || threads <= 0) {
        base::WriteStderr("http-bench-server: bad port or thread count\n");
        return 2;
    }
    boost::asio::io_context ioc(threads);
    http::Router router;
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                            static_cast<unsigned short>(port));
    base::Error err = http::ListenAndServe(ioc, endpoint, router, static_cast<unsigned>(threads));
    base::WriteStderr("cannot listen at 127.0.0.1:" + std::to_string(port) + ": " + err.message() +
                      "\n");
    return 1;
}
