// Tests of the open-file limit: raising the soft limit, and the connection cap it allows.
#include "http/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "http/limits.h"

namespace http {
namespace {

// Checks how an open-file limit becomes a connection cap, and that the process's soft limit can be
// lifted to its hard one. The cap is half of what remains after the reserve, rounded down and kept
// between 1 and maxConnections. The second test changes a limit of the whole process, so it saves
// the old values first and puts them back before checking.
TEST(ConnectionCapFor, KeepsADescriptorPerConnectionAndAReserve) {
    struct Case {
        std::uint64_t descriptors;
        std::size_t cap;
    } cases[] = {
        {0, 1},
        {reservedDescriptors, 1},
        {256, (256 - reservedDescriptors) / 2},
        {1024, (1024 - reservedDescriptors) / 2},
        {1025, (1024 - reservedDescriptors) / 2},
        {2 * maxConnections + reservedDescriptors, maxConnections},
        {2 * maxConnections + reservedDescriptors - 1, maxConnections - 1},
        {524288, maxConnections},
        {UINT64_MAX, maxConnections},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(ConnectionCapFor(tc.descriptors), tc.cap) << tc.descriptors;
    }
    // Every connection and what its request opens fit beside the reserve.
    for (std::uint64_t d : {200u, 1024u, 4096u, 20063u}) {
        EXPECT_LE(ConnectionCapFor(d) * descriptorsPerConnection + reservedDescriptors, d) << d;
    }
}

TEST(RaiseDescriptorLimit, SoftLimitBecomesTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 512 || saved.rlim_max == RLIM_INFINITY) {
        GTEST_SKIP() << "needs a finite hard limit of at least 512 open files";
    }
    rlimit low = saved;
    // Only the soft limit is lowered, because an unprivileged process could not raise its hard
    // limit again. Starting from 256 under a hard limit of at least 512 makes the raise visible.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::uint64_t raised = RaiseDescriptorLimit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(raised, saved.rlim_max);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

}  // namespace
}  // namespace http
