// The entry file's format and the names of the queue's files.
#include "queue/entry.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/hex.h"

namespace queue {

using std::chrono::nanoseconds;

namespace {

// The line break is part of the constant, so Expect() takes the whole first line and a file with
// another number after "entry" is refused before a field is read.
constexpr std::string_view formatLine = "contactd mail queue entry 1\n";
constexpr std::string_view entrySuffix = ".mail";
constexpr std::string_view temporarySuffix = ".tmp";

int64_t nanosSinceEpoch(SystemTime t) {
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}
// The file holds nanoseconds whatever the clock's own tick is; the cast drops what a coarser tick
// cannot hold.
SystemTime fromNanos(int64_t ns) {
    return SystemTime(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(ns)));
}

void appendNumber(std::string& out, std::string_view field, int64_t value) {
    out.append(field);
    out.push_back(' ');
    out.append(std::to_string(value));
    out.push_back('\n');
}

// The length goes before the text, so a text may hold line breaks, or even a line "end", without
// escaping. Field "to" with the text "a@b" gives "to 3", a line break, "a@b" and another line
// break.
void appendText(std::string& out, std::string_view field, std::string_view text) {
    appendNumber(out, field, static_cast<int64_t>(text.size()));
    out.append(text);
    out.push_back('\n');
}

// Reads the fields of an entry in their fixed order.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    base::Error Expect(std::string_view exact) {
        if (rest_.substr(0, exact.size()) != exact) return bad("not an entry of this format");
        rest_.remove_prefix(exact.size());
        return {};
    }

    // Reads "field value" and its line break: from "attempts 3\nnext-attempt ..." it sets `value`
    // to 3 and leaves `rest_` at "next-attempt". The field is compared first because substr()
    // throws for a start past the end, which a shorter rest would give.
    base::Error Number(std::string_view field, int64_t& value) {
        if (rest_.substr(0, field.size()) != field || rest_.substr(field.size(), 1) != " ") {
            return bad("no " + std::string(field));
        }
        rest_.remove_prefix(field.size() + 1);
        size_t end = rest_.find('\n');
        if (end == std::string_view::npos) return bad("cut short in " + std::string(field));
        std::string_view digits = rest_.substr(0, end);
        auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first character it cannot use, so `last` must have reached the
        // end: "3x" is refused, as are an empty value and one beyond 64 bits. A minus sign passes,
        // which is why callers check the sign themselves.
        if (ec != std::errc() || last != digits.data() + digits.size() || digits.empty()) {
            return bad("bad " + std::string(field));
        }
        rest_.remove_prefix(end + 1);
        return {};
    }

    base::Error Text(std::string_view field, std::string& text) {
        int64_t size = 0;
        if (base::Error err = Number(field, size)) return err;
        // The size is checked against the rest before it serves as an index. For "a@b\n" with size
        // 3, 3 + 1 bytes are needed and rest_[3] must be the line break; a wrong length is mostly
        // caught here.
        if (size < 0 || static_cast<uint64_t>(size) + 1 > rest_.size() ||
            rest_[static_cast<size_t>(size)] != '\n') {
            return bad("cut short in " + std::string(field));
        }
        text.assign(rest_.substr(0, static_cast<size_t>(size)));
        rest_.remove_prefix(static_cast<size_t>(size) + 1);
        return {};
    }

    bool AtEnd() const { return rest_.empty(); }

  private:
    static base::Error bad(std::string what) { return base::Error::Of(std::move(what)); }
    // A view into the caller's bytes, shortened from the front by each field read; those bytes
    // must outlive the Reader.
    std::string_view rest_;
};

bool allOf(std::string_view s, int (*accepts)(int)) {
    // The cast keeps bytes above 0x7F from reaching `accepts` as negative numbers.
    return std::all_of(s.begin(), s.end(),
                       [accepts](char c) { return accepts(static_cast<unsigned char>(c)) != 0; });
}
int isDigit(int c) { return c >= '0' && c <= '9'; }
int isLowerHex(int c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string EncodeEntry(const Entry& entry) {
    std::string out;
    // Room for the field names, the numbers and two usual addresses; a low guess costs a
    // reallocation, nothing else.
    out.reserve(entry.envelope.data.size() + entry.lastError.size() + 256);
    out.append(formatLine);
    // DecodeEntry() reads the fields in exactly this order, so a change here needs the same change
    // there.
    appendNumber(out, "first-failure", nanosSinceEpoch(entry.firstFailure));
    appendNumber(out, "attempts", entry.attempts);
    appendNumber(out, "next-attempt", nanosSinceEpoch(entry.nextAttempt));
    appendText(out, "last-error", entry.lastError);
    appendText(out, "from", entry.envelope.from);
    appendText(out, "to", entry.envelope.to);
    // The message last, so that `tail` shows it.
    appendText(out, "data", entry.envelope.data);
    out.append("end\n");
    return out;
}

base::Result<Entry> DecodeEntry(std::string_view bytes) {
    Reader in(bytes);
    Entry entry;
    int64_t first = 0, next = 0;
    // Each step runs only if the ones before it succeeded, so the first error is the one returned.
    base::Error err = in.Expect(formatLine);
    if (!err) err = in.Number("first-failure", first);
    if (!err) err = in.Number("attempts", entry.attempts);
    if (!err) err = in.Number("next-attempt", next);
    if (!err) err = in.Text("last-error", entry.lastError);
    if (!err) err = in.Text("from", entry.envelope.from);
    if (!err) err = in.Text("to", entry.envelope.to);
    if (!err) err = in.Text("data", entry.envelope.data);
    if (!err) err = in.Expect("end\n");
    if (!err && !in.AtEnd()) err = base::Error::Of("bytes after the end");
    if (!err && entry.attempts < 0) err = base::Error::Of("bad attempts");
    if (err) return err;
    // Converted only once the whole file has passed, "end" line included.
    entry.firstFailure = fromNanos(first);
    entry.nextAttempt = fromNanos(next);
    return entry;
}

bool IsEntryName(std::string_view name) {
    // yyyymmdd 'T' hhmmss 'Z' '-' 16 hex ".mail"
    constexpr size_t length = 8 + 1 + 6 + 1 + 1 + 16 + 5;
    // The length comes first: it keeps the fixed offsets below within the name.
    if (name.size() != length || name.substr(length - entrySuffix.size()) != entrySuffix) {
        return false;
    }
    return allOf(name.substr(0, 8), isDigit) && name[8] == 'T' &&
           allOf(name.substr(9, 6), isDigit) && name[15] == 'Z' && name[16] == '-' &&
           allOf(name.substr(17, 16), isLowerHex);
}

bool IsTemporaryName(std::string_view name) {
    // The size check comes first, as it keeps front() off an empty name and the subtractions below
    // from wrapping round.
    return name.size() > 1 + temporarySuffix.size() && name.front() == '.' &&
           name.substr(name.size() - temporarySuffix.size()) == temporarySuffix &&
           IsEntryName(name.substr(1, name.size() - 1 - temporarySuffix.size()));
}

std::string EntryName(SystemTime when, const std::vector<uint8_t>& random) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // Fills the caller's own struct, where gmtime() would share one between threads.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    const size_t len = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ-", &utc);
    std::string name(stamp, len);
    // Eight bytes give the 16 hex digits IsEntryName() asks for, and they tell apart mails that
    // failed within the same second.
    for (uint8_t byte : random) base::AppendHex(name, byte, true);
    name.append(entrySuffix);
    return name;
}

// The leading dot and the added suffix each make IsEntryName() refuse the result, so a
// half-written file is not taken for an entry.
std::string TemporaryName(std::string_view name) {
    std::string temporary;
    temporary.reserve(1 + name.size() + temporarySuffix.size());
    temporary.push_back('.');
    temporary.append(name);
    temporary.append(temporarySuffix);
    return temporary;
}

}  // namespace queue
