// The queue's directory: the lock, durable writes (temporary file, fsync,
// rename, fsync of the directory), reads that no kind of file can block, and failed/.
#include "queue/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "queue/entry.h"

namespace queue {

using base::SystemError;

namespace {

// The lock file lives inside the queue directory and stays there after the process ends; what
// counts is the flock held on it, not that it exists.
constexpr const char* lockName = "lock";

// False for an empty string, so a lock file with no number in it yields a message without a pid.
bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names a directory holds, "." and ".." aside.
base::Result<std::vector<std::string>> listNames(int dirFd) {
    // closedir also closes the descriptor it was given, so a duplicate is handed over and `dirFd`
    // stays usable. The duplicate shares its read position with `dirFd`, which is why the stream
    // is rewound: a second listing would otherwise start where the first one ended.
    int fd = ::dup(dirFd);
    if (fd < 0) return base::Error::Of(SystemError(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return base::Error::Of(SystemError(err));
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Stops at the first fsync that fails, so errno belongs to that one and `b` may not have been
// synced at all.
base::Error syncBoth(int a, int b) {
    if (::fsync(a) != 0 || ::fsync(b) != 0) return base::Error::Of(SystemError(errno));
    return {};
}

}  // namespace

// Takes the lock before it changes anything but the lock file itself, then prepares failed/ and
// clears leftovers. Every failure closes the descriptors opened so far; on success all three pass
// to the Spool, which keeps the lock for as long as it lives.
base::Result<Spool> Spool::Open(const std::string& directory) {
    const std::string where = base::Quote(directory);
    auto refuse = [&where](const std::string& what) {
        return base::Error::Of("ERROR: cannot use mail queue directory " + where + ": " + what +
                               "\n");
    };
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return refuse(SystemError(errno));
    int lockFd = ::openat(dirFd, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        const int err = errno;
        ::close(dirFd);
        return refuse("cannot open its lock file: " + SystemError(err));
    }
    // The kernel drops this lock when the holder's descriptor closes, even if the process is
    // killed, so a lock file left behind does not block the next start. LOCK_NB makes a second
    // instance fail at once instead of waiting.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        // Reads at most 31 bytes, purely for the message; an empty or unreadable file just leaves
        // the pid out.
        char owner[32] = {};
        ssize_t n = ::pread(lockFd, owner, sizeof owner - 1, 0);
        std::string pid = n > 0 ? std::string(owner, static_cast<size_t>(n)) : std::string();
        pid.erase(std::remove(pid.begin(), pid.end(), '\n'), pid.end());
        ::close(lockFd);
        ::close(dirFd);
        if (err != EWOULDBLOCK) return refuse("cannot lock it: " + SystemError(err));
        return base::Error::Of("ERROR: mail queue directory " + where +
                               " is in use by another process" +
                               (allDigits(pid) ? " (pid " + pid + ")" : "") + "\n");
    }
    // The owner's process number, for the message a second instance prints.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied before writing, or a shorter number would keep the tail of a longer one: "99\n" over
    // "12345\n" would leave "99\n45\n", read back as 9945. A failure is ignored because the lock
    // does not depend on the contents.
    if (::ftruncate(lockFd, 0) == 0) (void)!::pwrite(lockFd, pid.data(), pid.size(), 0);

    auto closeAll = [&] {
        ::close(lockFd);
        ::close(dirFd);
    };
    // An existing name is accepted here whatever it is; the openat below then refuses a plain file
    // or a link called failed/.
    if (::mkdirat(dirFd, std::string(Spool::failedDirectory).c_str(), 0700) != 0 &&
        errno != EEXIST) {
        const int err = errno;
        closeAll();
        return refuse("cannot make failed/: " + SystemError(err));
    }
    int failedFd = ::openat(dirFd, std::string(Spool::failedDirectory).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (failedFd < 0) {
        const int err = errno;
        closeAll();
        return refuse("cannot open failed/: " + SystemError(err));
    }
    base::Result<std::vector<std::string>> names = listNames(dirFd);
    if (!names.ok()) {
        ::close(failedFd);
        closeAll();
        return refuse(names.error().message());
    }
    // Done only with the lock held, since a temporary file could otherwise be one that another
    // running process is still writing.
    for (const std::string& name : *names) {
        // Half-written by a process that was killed: its sender never heard "queued".
        if (IsTemporaryName(name)) ::unlinkat(dirFd, name.c_str(), 0);
    }
    return Spool(directory, dirFd, failedFd, lockFd);
}

// Leaves -1 in the source, so its destructor closes nothing and the lock is not given up by the
// move.
Spool::Spool(Spool&& other) noexcept
    : directory_(std::move(other.directory_)),
      dirFd_(std::exchange(other.dirFd_, -1)),
      failedFd_(std::exchange(other.failedFd_, -1)),
      lockFd_(std::exchange(other.lockFd_, -1)) {}

Spool::~Spool() {
    if (failedFd_ >= 0) ::close(failedFd_);
    if (dirFd_ >= 0) ::close(dirFd_);
    if (lockFd_ >= 0) ::close(lockFd_);  // gives up the lock
}

// Judges by name alone; what kind of file it is shows only in ReadEntry.
base::Result<std::vector<std::string>> Spool::EntryNames() const {
    base::Result<std::vector<std::string>> names = listNames(dirFd_);
    if (!names.ok()) return names.error();
    std::vector<std::string> entries;
    for (std::string& name : *names) {
        if (IsEntryName(name)) entries.push_back(std::move(name));
    }
    return entries;
}

Spool::Read Spool::ReadEntry(const std::string& name) const {
    Read out;
    auto notAnEntry = [&out] {
        out.notAnEntry = true;
        out.error = base::Error::Of("not a regular file of an entry's size");
        return std::move(out);
    };
    // Looked at before it is opened, so that a device is never opened at all; then
    // opened without blocking (a FIFO) or following a link, and looked at again.
    struct stat st {};
    if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.missing = errno == ENOENT;
        out.error = base::Error::Of(SystemError(errno));
        return out;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > maxEntryBytes) return notAnEntry();
    int fd =
        ::openat(dirFd_, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // The name became a link after the first look, and O_NOFOLLOW refused it.
        if (errno == ELOOP) return notAnEntry();
        out.missing = errno == ENOENT;
        out.error = base::Error::Of(SystemError(errno));
        return out;
    }
    // This look is at the open descriptor, so it describes the very file about to be read, even if
    // the name was replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxEntryBytes) {
        ::close(fd);
        return notAnEntry();
    }
    out.bytes.reserve(static_cast<size_t>(st.st_size));
    out.error = base::ReadAll(fd, out.bytes);
    ::close(fd);
    // The file may have grown since its size was checked, so the bytes actually read are measured
    // too. Exactly 16777216 bytes still pass.
    if (!out.error && static_cast<long long>(out.bytes.size()) > maxEntryBytes) return notAnEntry();
    return out;
}

base::Error Spool::Write(const std::string& name, std::string_view bytes) const {
    const std::string temporary = TemporaryName(name);
    base::Error err = base::ReplaceFile(dirFd_, temporary, name, 0600, true,
                                        [bytes](int fd) { return base::WriteAll(fd, bytes); });
    if (err)
        return base::Error::Of("cannot write " + base::Quote(PathOf(temporary)) + ": " +
                               err.message());
    return {};
}

// Callers must look at `missing` as well as the error: an entry that is gone returns no error,
// though nothing was written. The temporary name is derived from the entry's and opened with
// O_EXCL, so two rewrites of one entry at the same time would make one fail.
base::Error Spool::Rewrite(const std::string& name, std::string_view bytes, bool& missing) const {
    missing = false;
    const std::string temporary = TemporaryName(name);
    const std::string where = "cannot write " + base::Quote(PathOf(name)) + ": ";
    int fd = ::openat(dirFd_, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error::Of(where + SystemError(errno));
    base::Error err = base::WriteAll(fd, bytes);
    // The new bytes must be on disk before the swap, or a crash could leave the entry's name on
    // incomplete contents. The first error is the one kept.
    if (!err && ::fsync(fd) != 0) err = base::Error::Of(SystemError(errno));
    if (::close(fd) != 0 && !err) err = base::Error::Of(SystemError(errno));
    // Swapped with the entry in one step, which fails when the entry is gone:
    // a file the operator removed is not brought back.
    if (!err &&
        ::renameat2(dirFd_, temporary.c_str(), dirFd_, name.c_str(), RENAME_EXCHANGE) != 0) {
        missing = errno == ENOENT;
        err = base::Error::Of(SystemError(errno));
    }
    ::unlinkat(dirFd_, temporary.c_str(), 0);  // the old bytes, or the unused new ones
    if (missing) return {};
    if (err) return base::Error::Of(where + err.message());
    // An error from here on comes after the swap: the new bytes are already in place, but may not
    // survive a crash.
    if (::fsync(dirFd_) != 0) return base::Error::Of(where + SystemError(errno));
    return {};
}

base::Error Spool::Remove(const std::string& name) const {
    if (::unlinkat(dirFd_, name.c_str(), 0) != 0 && errno != ENOENT) {
        return base::Error::Of(SystemError(errno));
    }
    // Runs even when the file was already gone, so success also means that an earlier removal has
    // reached the disk.
    if (::fsync(dirFd_) != 0) return base::Error::Of(SystemError(errno));
    return {};
}

// A file of the same name already in failed/ is replaced. failed/ is synced first, so the new name
// is durable before the loss of the old one is forced out. An error from the sync means that the
// file has moved all the same.
base::Error Spool::MoveToFailed(const std::string& name) const {
    if (::renameat(dirFd_, name.c_str(), failedFd_, name.c_str()) != 0) {
        return base::Error::Of(SystemError(errno));
    }
    return syncBoth(failedFd_, dirFd_);
}

std::string Spool::PathOf(std::string_view name) const {
    // Works on the text only, without touching the disk: directory "spool/./mail/" and name "x"
    // give "spool/mail/x".
    return (std::filesystem::path(directory_) / std::string(name)).lexically_normal().string();
}

}  // namespace queue
