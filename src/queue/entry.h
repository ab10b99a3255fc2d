// One queued mail as its file holds it, and the names of the queue's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mail/smtp.h"

namespace queue {

using SystemTime = std::chrono::system_clock::time_point;

struct Entry {
    mail::Envelope envelope;  // exactly as composed for the first attempt
    SystemTime firstFailure;
    int64_t attempts = 0;  // failed attempts so far, the first one included
    SystemTime nextAttempt;
    std::string lastError;
};

// The file's bytes: a version line, then one line per field, texts as their
// length in bytes and the bytes themselves, the message last, then "end".
std::string EncodeEntry(const Entry& entry);
// The entry a file holds; an error naming what is wrong for anything else.
base::Result<Entry> DecodeEntry(std::string_view bytes);

// "20250307T090500Z-0123456789abcdef.mail": the UTC time of the first failure
// (so names sort by age) and 64 random bits.
bool IsEntryName(std::string_view name);
// ".<entry name>.tmp": a file being written; one left by a killed process is removed at start.
bool IsTemporaryName(std::string_view name);
// The entry name for a first failure at `when` with the 8 bytes `random`.
std::string EntryName(SystemTime when, const std::vector<uint8_t>& random);
// The temporary name under which `name` is written.
std::string TemporaryName(std::string_view name);

}  // namespace queue
