// Tests of the SMTP client over real sockets: failures of the system named as the system
// names them.
#include "mail/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>

namespace mail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int lowestFreeDescriptor() {
    int fd = ::dup(STDERR_FILENO);
    ::close(fd);
    return fd;
}

base::Error sendTo(asio::io_context& ioc, uint16_t port) {
    // Nobody answers: the greeting's wait ends the first mail-out soon.
    Limits limits;
    limits.reply = std::chrono::milliseconds(100);
    base::Error result;
    asio::co_spawn(
        ioc,
        Send(Account{"127.0.0.1", port, "user", "secret"},
             Envelope{"a@example.com", "b@example.com", "Subject: x\r\n\r\nx\r\n"}, limits),
        [&result](std::exception_ptr, base::Error err) { result = std::move(err); });
    ioc.restart();
    ioc.run();
    return result;
}

TEST(Send, NoDescriptorLeftIsToldByName) {
    asio::io_context ioc;
    // Something listens, so only the missing descriptor can make the connection fail.
    tcp::acceptor listener(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    uint16_t port = listener.local_endpoint().port();
    sendTo(ioc, port);  // whatever the first mail-out sets up once is in place

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    base::Error err = sendTo(ioc, port);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "smtp: cannot connect to 127.0.0.1:" + std::to_string(port) +
                                 ": Too many open files");
}

}  // namespace
}  // namespace mail
