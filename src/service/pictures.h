// The picture directory: where each captcha's picture (and, when asked for,
// its audio) goes, writing files so that nothing planted there is written
// through, the cap on live pictures, and the removal of a captcha's files
// when its lifetime has passed, and the optional sweep of what an
// earlier run left behind.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace contactd {

// The extensions of a captcha's two files.
inline constexpr std::string_view pictureExtension = ".png";
inline constexpr std::string_view audioExtension = ".wav";

class Pictures {
  public:
    // One of the live-picture places under the cap, held from the moment a
    // request asks for it until its picture is removed; given back when
    // dropped.
    class Slot {
      public:
        Slot(Slot&& other) noexcept : live_(std::exchange(other.live_, nullptr)) {}
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

      private:
        friend class Pictures;
        explicit Slot(std::atomic<int64_t>* live) : live_(live) {}
        std::atomic<int64_t>* live_;
    };

    // Pictures in `directory`, each kept for `lifetime` (none when it is not
    // positive), at most `maxLive` at once (no cap when 0). Timers run on `executor`.
    // The object must outlive the threads that run `executor`'s work: its
    // timer's handler refers to it.
    Pictures(std::string directory, std::chrono::nanoseconds lifetime, int64_t maxLive,
             const boost::asio::any_io_executor& executor);
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;

    // A file of captcha `id`: the directory joined with "<id><extension>".
    std::string PathOf(std::string_view id, std::string_view extension = pictureExtension) const;

    // A place for one more picture; nothing (and a line at most once a second)
    // when the cap is reached.
    std::optional<Slot> Reserve();

    // Writes a file of captcha `id`: `draw` hands the bytes to the sink it is
    // given. The file is written under a temporary name of its own and then
    // renamed, so a reader never sees half a file and whatever stood at the
    // name (a stale file, a link) is replaced, never written through. False,
    // after a diagnostic line, when the file could not be written; nothing is left.
    using Sink = std::function<base::Error(std::string_view bytes)>;
    bool Write(std::string_view id, std::string_view extension,
               const std::function<base::Error(const Sink&)>& draw);

    // Removes the files of `id` once its lifetime has passed (at once when
    // the lifetime is not positive); `slot` is given back then.
    void ScheduleRemoval(std::string_view id, Slot slot);

    // Removes the files of an answered captcha now.
    void RemoveAnswered(std::string_view id);

    // Pictures waiting for removal, with the places that requests in progress hold.
    int64_t Live() const;
    // Removes from the directory what a crash, a restart or a stopped sibling
    // left behind: regular files named as pictures ("<20 letters and
    // digits>.png", or ".wav") whose modification time lies more than the
    // lifetime before `now`, and this class's temporary files (".<id>.png.<n>.tmp")
    // older than that and than a minute. Never any other file. Returns how
    // many were removed.
    std::size_t Sweep(std::chrono::system_clock::time_point now);
    // Sweeps at once, then once per lifetime (at least a second and at most an
    // hour apart), on the executor.
    void StartSweeping();

  private:
    struct Removal {
        std::chrono::steady_clock::time_point due;
        std::string id;
        Slot slot;
    };

    // Removes both files of `id`; `what` begins the diagnostic of a failure.
    void removeFiles(std::string_view id, std::string_view what);
    std::string fileIn(std::string_view name) const;  // the directory joined with `name`
    void armSweep();
    void arm();  // with mu_ held and a non-empty queue
    void onTimer();

    const std::string directory_;
    const std::chrono::nanoseconds lifetime_;
    const int64_t maxLive_;
    // Pictures written and not yet removed after their lifetime, with the
    // places that requests in progress hold.
    std::atomic<int64_t> live_{0};
    std::atomic<uint64_t> writes_{0};  // makes each temporary name unique
    base::OncePerSecond refusalLog_;

    // All pictures share one lifetime, so their deadlines come in the order
    // they were issued: one queue and one timer serve them all.
    std::mutex mu_;
    std::deque<Removal> queue_;
    boost::asio::steady_timer timer_;
    bool armed_ = false;

    // Only its own handler uses it once StartSweeping has run.
    boost::asio::steady_timer sweepTimer_;
};

// "<20 letters and digits>.png" or ".wav": a captcha's picture (or its sound).
bool IsPictureName(std::string_view name);
// ".<20 letters and digits>.png.<n>.tmp" (or ".wav.<n>.tmp"): one being written.
bool IsTemporaryPictureName(std::string_view name);

}  // namespace contactd
