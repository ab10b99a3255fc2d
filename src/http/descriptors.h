// The open-file limit of the process and the connection cap it allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

// Raises the soft limit on open files to the hard limit, as far as the system allows, and
// returns the soft limit in force afterwards.
std::uint64_t RaiseDescriptorLimit();

// The connections that `descriptors` open files can serve so that each one keeps a descriptor
// for the work its request starts (a mail-out, a picture file, a store connection), beside a
// reserve for the process's own files: at most maxConnections, at least 1.
std::size_t ConnectionCapFor(std::uint64_t descriptors);

}  // namespace http
