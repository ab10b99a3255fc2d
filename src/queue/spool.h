// The queue's directory: its lock, the entry files and failed/. Every call is
// plain blocking file work, made on the queue's own file threads; none of them
// can be held up by what a file in the directory is (a FIFO, a device, a link).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace queue {

class Spool {
  public:
    // The subdirectory that receives the mails given up on.
    static constexpr std::string_view failedDirectory = "failed";
    // No entry comes near this; a larger file under an entry's name is not one.
    static constexpr long long maxEntryBytes = 16 << 20;

    // Takes `directory` (which must exist) for this process with a lock file,
    // makes its failed/ folder and removes temporary files left by a killed
    // process. The error is the line to print before refusing to start.
    static base::Result<Spool> Open(const std::string& directory);
    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&&) = delete;
    Spool(const Spool&) = delete;
    ~Spool();

    // The names of the directory that have an entry's form.
    base::Result<std::vector<std::string>> EntryNames() const;

    struct Read {
        base::Error error;        // why it could not be read, when it could not
        bool missing = false;     // ... because it is not there (any more)
        bool notAnEntry = false;  // ... because it is not a regular file of an entry's size
        std::string bytes;
    };
    // The whole file `name`, opened without blocking and without following a link.
    Read ReadEntry(const std::string& name) const;

    // Writes a new entry: a temporary file, fsync, rename, fsync of the
    // directory, so that after a crash it is either whole or absent.
    base::Error Write(const std::string& name, std::string_view bytes) const;
    // Replaces the entry `name` only while it is still there: one the operator
    // removed stays removed. `missing` is set when it was gone.
    base::Error Rewrite(const std::string& name, std::string_view bytes, bool& missing) const;
    // The entry gone for good (already gone counts as done).
    base::Error Remove(const std::string& name) const;
    // `name` (whatever kind of file it is) moved into failed/, both directories synced.
    base::Error MoveToFailed(const std::string& name) const;

    // `name` as a path under the directory, for messages.
    std::string PathOf(std::string_view name) const;

  private:
    Spool(std::string directory, int dirFd, int failedFd, int lockFd)
        : directory_(std::move(directory)), dirFd_(dirFd), failedFd_(failedFd), lockFd_(lockFd) {}

    std::string directory_;
    int dirFd_ = -1;
    int failedFd_ = -1;
    int lockFd_ = -1;
};

}  // namespace queue
