// Bytes from the operating system's random source, for names and keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

// Fills `size` bytes at `buf` from getrandom, going on after short reads and
// signals. Throws std::runtime_error, `context` followed by the reason, when the source fails.
void FillRandom(uint8_t* buf, size_t size, const char* context);

// `size` random bytes; throws as FillRandom does.
std::vector<uint8_t> RandomBytes(size_t size, const char* context);

}  // namespace base
