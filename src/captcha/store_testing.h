// Seams of the memory store for tests: a clock the test sets, and waiting for
// the background collection. Production code does not include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "captcha/store.h"

namespace captcha {

// The store's monotonic clock, replaced by tests to set times exactly.
using NowFunction = std::function<std::chrono::steady_clock::time_point()>;

// NewMemoryStore with its clock given.
std::shared_ptr<Store> NewMemoryStoreWithClock(int64_t collectNum,
                                               std::chrono::nanoseconds expiration,
                                               NowFunction now);

// Returns once every collection that store `s` has been asked to start so far
// has finished. Does nothing for stores not made by NewMemoryStore.
void WaitForCollections(Store& s);

}  // namespace captcha
