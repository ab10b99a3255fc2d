// The captcha store and a captcha's life: create, draw, answer once, collect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace captcha {

// Captcha digits: values 0 to 9, one byte each (numbers, not characters).
using Digits = std::vector<uint8_t>;

// A stored captcha as a look-up finds it: its digits and how long ago it was
// issued, by the store's own clock.
struct Entry {
    Digits digits;
    std::chrono::nanoseconds age{0};
    // The issue time lies ahead of the clock that reads it (a shared store
    // stamped by another host's clock, or a clock stepped back): `age` is then 0
    // and says nothing about how long the visitor took.
    bool issuedAhead = false;
};
// The age of an entry whose store cannot tell when it was issued (a value
// written before issue times were kept): as old as can be.
inline constexpr std::chrono::nanoseconds unknownAge = std::chrono::nanoseconds::max();

// Where captchas are kept. Implementations guard themselves: any number of
// threads call Get and Set at once.
class Store {
  public:
    virtual ~Store() = default;
    // The captcha stored under `id`, or nothing; with `clear` the entry is
    // removed as it is returned.
    virtual std::optional<Entry> Get(std::string_view id, bool clear) = 0;
    // Stores `digits` under `id`, replacing an earlier value.
    virtual void Set(std::string id, Digits digits) = 0;
};

// Threshold and lifetime of the store the engine installs at start-up.
inline constexpr int64_t CollectNum = 100;
inline constexpr std::chrono::nanoseconds Expiration = std::chrono::minutes(10);

// A store in memory that drops captchas older than `expiration` in a
// background collection, run after more than `collectNum` new captchas.
std::shared_ptr<Store> NewMemoryStore(int64_t collectNum, std::chrono::nanoseconds expiration);

// The engine's start-up, the first step of the process: reads the generator
// key (rngKey) from the operating system and installs the initial
// globalStore. False, after the message "captcha: error reading random
// source: ..." on standard error, when the key cannot be read.
bool Init();

// Replaces globalStore. Called during start-up only, before requests are served.
void SetCustomStore(std::shared_ptr<Store> s);

// Creates a captcha of `length` digits in `store` and returns its identifier.
// Throws std::runtime_error when the random source fails or `length` is negative.
std::string NewLen(Store& store, int64_t length);
// The same in globalStore.
std::string NewLen(int64_t length);

// A byte sink: receives the whole PNG in one call.
using Sink = std::function<base::Error(std::string_view bytes)>;

// Draws captcha `id` of `store` at width x height and hands the PNG to `w` in
// one write. Errors: "captcha: id not found", a size the renderer cannot draw,
// or the sink's error.
base::Error WriteImage(Store& store, const Sink& w, std::string_view id, int64_t width,
                       int64_t height);
// The same for globalStore.
base::Error WriteImage(const Sink& w, std::string_view id, int64_t width, int64_t height);

// Draws `digits` as the picture of captcha `id` and hands the PNG to `w`: what
// WriteImage does once it has found the digits.
base::Error DrawImage(const Sink& w, std::string_view id, const Digits& digits, int64_t width,
                      int64_t height);

// Which dimension keeps a captcha of `length` digits (at least 1) from being
// drawn at width x height: none when every bound the renderer needs is
// positive. The configuration check uses it to refuse such sizes at load.
// A side that is not positive, or a picture of more than 64 Mi pixels, is at
// fault too; a `length` below 1 is reported as width.
enum class Dimension { none, width, height };
Dimension UndrawableDimension(int64_t length, int64_t width, int64_t height);

// The digits of an answer typed as text: digits, with spaces and commas as
// separators. Nothing when the answer must be refused without looking the
// captcha up (it is empty, holds another character, or only separators), so
// that such an answer uses no captcha up.
std::optional<Digits> AnswerDigits(std::string_view typed);

// True when `digits` match captcha `id` of `store`; any look-up uses the
// captcha up.
bool Verify(Store& store, std::string_view id, const Digits& digits);
// The same in globalStore.
bool Verify(std::string_view id, const Digits& digits);
// As Verify, for an answer typed as text (digits, spaces and commas).
bool VerifyString(std::string_view id, std::string_view digits);

}  // namespace captcha
