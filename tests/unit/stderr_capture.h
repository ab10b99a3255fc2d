// What a test writes to standard error, captured so that it can check the diagnostics: the
// descriptor itself is redirected, so lines written with write(2) are caught as well as stdio.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace unit {

// Standard error goes to an anonymous file from Start (the constructor) until Stop (the
// destructor at the latest, so a failed assertion never leaves it redirected). The file is
// opened by the first Start: a test may limit its descriptors after that.
class StderrCapture {
  public:
    StderrCapture() { Start(); }
    ~StderrCapture() {
        Stop();
        if (file_ >= 0) ::close(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Captures (again), from an empty file.
    void Start() {
        std::fflush(stderr);
        if (file_ < 0) file_ = ::memfd_create("stderr", MFD_CLOEXEC);
        if (file_ < 0) {
            ADD_FAILURE() << "cannot capture standard error: errno " << errno;
            return;
        }
        if (::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0) {
            ADD_FAILURE() << "cannot empty the capture: errno " << errno;
        }
        if (saved_ < 0) {
            saved_ = ::dup(STDERR_FILENO);
            if (saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) {
                ADD_FAILURE() << "cannot redirect standard error: errno " << errno;
            }
        }
    }

    // Gives standard error back; what was written to it since Start.
    std::string Stop() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        std::string text;
        struct stat st {};
        if (file_ < 0 || ::fstat(file_, &st) != 0) return text;
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n =
                ::pread(file_, text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        return text;
    }

  private:
    int file_ = -1;   // the anonymous file
    int saved_ = -1;  // standard error as it was, while captured
};

}  // namespace unit
