// Fuzz target for whole requests: the bytes are fed to one connection over Beast's test stream,
// in reads of a size chosen by the first byte, followed by end of stream. The connection must
// end without hanging or throwing, write only HTTP answers, and give back its memory budget.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "http/connection.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> echo(http::Response& w, const http::Request& r) {
    w.set(boost::beast::http::field::content_type, "text/plain");
    w.body() = r.body();
    co_return;
}

const http::Router& fuzzRouter() {
    static const http::Router router = [] {
        http::Router r;
        r.Handle("/echo", echo);
        return r;
    }();
    return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t readSize = size == 0 ? 1 : 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty()) input.remove_prefix(1);

    // Small limits, so that short inputs reach them.
    http::Limits limits;
    limits.headerBytes = 2048;
    limits.bodyBytes = 2048;
    auto budget = std::make_shared<http::MemoryBudget>(8192);

    asio::io_context ioc;
    boost::beast::test::stream server(ioc);
    boost::beast::test::stream client(ioc);
    server.connect(client);
    server.read_size(readSize);
    boost::system::error_code ec;
    asio::write(client, asio::buffer(input.data(), input.size()), ec);
    client.close();

    bool ended = false;
    asio::co_spawn(
        ioc, http::ServeConnection(std::move(server), &fuzzRouter(), limits, "fuzz:0", budget),
        [&ended](std::exception_ptr e) {
            if (e) std::abort();
            ended = true;
        });
    ioc.run();
    if (!ended || budget->Used() != 0) std::abort();
    std::string_view out = client.str();
    if (!out.empty() && out.substr(0, 7) != "HTTP/1.") std::abort();
    return 0;
}
