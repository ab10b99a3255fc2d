// The two row coders behind DeflateRows: a deflate encoder for pictures made of
// runs of one index, and zlib's run-length strategy.
#include "captcha/png_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace captcha {
namespace {

// zlib header: CMF deflate with a 32 KiB window, FLG the fastest-level class
// with its check bits. The level class is only a hint to a decoder.
constexpr char zlibHeader[2] = {0x78, 0x01};

// Bytes readable before and after the filtered rows, for 64-byte loads.
constexpr size_t loadSlack = 64;

void appendAdler32(std::string* out, const uint8_t* raw, size_t n) {
    PutBE32(out, libdeflate_adler32(1, raw, n));
}

// The rows, each behind its filter-type byte 0, with loadSlack zeros before
// and after them.
class FilteredRows {
  public:
    FilteredRows(const uint8_t* pix, size_t width, size_t height)
        : size_(height * (width + 1)),
          buf_(std::make_unique_for_overwrite<uint8_t[]>(size_ + 2 * loadSlack)) {
        std::memset(buf_.get(), 0, loadSlack);
        uint8_t* p = data();
        for (size_t y = 0; y < height; ++y) {
            *p++ = 0;
            if (width > 0) std::memcpy(p, pix + y * width, width);
            p += width;
        }
        std::memset(p, 0, loadSlack);
    }
    uint8_t* data() const { return buf_.get() + loadSlack; }
    size_t size() const { return size_; }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> buf_;
};

// --- zlib's run-length strategy ---

// Raw deflate data from zlib, so that the header and the Adler-32 are written
// here with libdeflate's faster checksum. One stream per thread, reset for
// each picture: making a stream costs more than compressing a captcha with it.
class Deflater {
  public:
    Deflater() { ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK; }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    base::Error Compress(const uint8_t* raw, size_t n, std::string* out) {
        if (n > std::numeric_limits<uInt>::max()) {
            return base::Error::Of("captcha: picture too large for the PNG compressor");
        }
        if (!ok_ || deflateReset(&z_) != Z_OK) {
            return base::Error::Of("captcha: cannot set up the PNG compressor");
        }
        const size_t start = out->size();
        out->append(zlibHeader, sizeof zlibHeader);
        const size_t bound = deflateBound(&z_, static_cast<uLong>(n));
        out->resize(start + 2 + bound);
        z_.next_in = const_cast<Bytef*>(raw);
        z_.avail_in = static_cast<uInt>(n);
        z_.next_out = reinterpret_cast<Bytef*>(out->data() + start + 2);
        z_.avail_out = static_cast<uInt>(bound);
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END) {
            out->resize(start);
            return base::Error::Of("captcha: PNG compression failed");
        }
        out->resize(start + 2 + z_.total_out);
        appendAdler32(out, raw, n);
        return {};
    }

  private:
    z_stream z_{};
    bool ok_ = false;
};

// --- The coder for captcha pictures ---

constexpr size_t minMatch = 3;
constexpr size_t maxMatch = 258;
// Bytes per stored block, the most its 16-bit length can say.
constexpr size_t maxStored = 65535;

constexpr int litlenSymbols = 286;
// The fixed code gives lengths to two symbols more; every code table has room for them.
constexpr int litlenTable = 288;
constexpr int distSymbols = 30;
constexpr int codeLengthSymbols = 19;
constexpr int endOfBlock = 256;
constexpr int maxCodeBits = 15;
constexpr int maxCodeLengthBits = 7;

enum BlockType : uint64_t { storedBlock = 0, fixedBlock = 1, dynamicBlock = 2 };

// The order in which a dynamic block header lists the code-length code.
constexpr uint8_t codeLengthOrder[codeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

struct LengthCode {
    uint16_t symbol = 0;
    uint8_t extraBits = 0;
    uint16_t extra = 0;
};

// Match length (3 to 258) to its symbol and extra bits.
constexpr std::array<LengthCode, maxMatch + 1> lengthCodes = [] {
    std::array<LengthCode, maxMatch + 1> t{};
    for (size_t len = minMatch; len <= maxMatch; ++len) {
        const auto v = static_cast<unsigned>(len - minMatch);
        if (len == maxMatch) {
            t[len] = {285, 0, 0};
        } else if (v < 8) {
            t[len] = {static_cast<uint16_t>(257 + v), 0, 0};
        } else {
            const int k = std::bit_width(v) - 1;  // 3 to 7
            t[len] = {static_cast<uint16_t>(257 + 4 * (k - 1) + ((v >> (k - 2)) & 3)),
                      static_cast<uint8_t>(k - 2),
                      static_cast<uint16_t>(v & ((1u << (k - 2)) - 1))};
        }
    }
    return t;
}();

// For the rest of a run after its first byte: how many literals it is, when
// shorter than a match.
constexpr std::array<uint8_t, maxMatch + 1> shortRests = [] {
    std::array<uint8_t, maxMatch + 1> t{};
    for (size_t r = 0; r < minMatch; ++r) t[r] = static_cast<uint8_t>(r);
    return t;
}();

// Rests up to this long are written from a table made for each block: as
// literals or as a match, whichever the block's code makes shorter.
constexpr size_t maxShortRest = 8;

// Extra bits that follow each length-or-literal symbol and each distance symbol.
constexpr std::array<uint8_t, litlenTable> litlenExtraBits = [] {
    std::array<uint8_t, litlenTable> t{};
    for (size_t len = minMatch; len <= maxMatch; ++len) {
        t[lengthCodes[len].symbol] = lengthCodes[len].extraBits;
    }
    return t;
}();
constexpr std::array<uint8_t, distSymbols> distExtraBits = [] {
    std::array<uint8_t, distSymbols> t{};
    for (int s = 4; s < distSymbols; ++s) t[s] = static_cast<uint8_t>(s / 2 - 1);
    return t;
}();

// The low `len` bits of `code` in reverse order.
constexpr uint16_t reverseBits(unsigned code, int len) {
    unsigned r = code & 0xffff;
    r = (r & 0x5555) << 1 | (r >> 1 & 0x5555);
    r = (r & 0x3333) << 2 | (r >> 2 & 0x3333);
    r = (r & 0x0f0f) << 4 | (r >> 4 & 0x0f0f);
    r = (r & 0x00ff) << 8 | r >> 8;
    return static_cast<uint16_t>(r >> (16 - len));
}

// Canonical codes for the given lengths, bit-reversed for writing LSB first.
template <size_t N>
constexpr std::array<uint16_t, N> canonicalCodes(const std::array<uint8_t, N>& lengths) {
    std::array<unsigned, maxCodeBits + 2> count{};
    for (uint8_t l : lengths) {
        if (l != 0) ++count[l];  // most are 0: counting them would chain each add to the last
    }
    std::array<unsigned, maxCodeBits + 2> next{};
    unsigned code = 0;
    for (int bits = 1; bits <= maxCodeBits; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::array<uint16_t, N> codes{};
    for (size_t s = 0; s < N; ++s) {
        if (lengths[s] != 0) codes[s] = reverseBits(next[lengths[s]]++, lengths[s]);
    }
    return codes;
}

// The fixed code of deflate.
constexpr std::array<uint8_t, litlenTable> fixedLitlenLengths = [] {
    std::array<uint8_t, litlenTable> t{};
    for (int s = 0; s < litlenTable; ++s) t[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return t;
}();
constexpr std::array<uint8_t, distSymbols> fixedDistLengths = [] {
    std::array<uint8_t, distSymbols> t{};
    t.fill(5);
    return t;
}();
constexpr std::array<uint16_t, litlenTable> fixedLitlenCodes = canonicalCodes(fixedLitlenLengths);
constexpr std::array<uint16_t, distSymbols> fixedDistCodes = canonicalCodes(fixedDistLengths);

// Code lengths of sorted weights, in place (Moffat and Katajainen): on entry
// a[0..n) are weights in nondecreasing order, n >= 2; on exit a[i] is the
// length of the code of the symbol of weight a[i], nonincreasing in i.
void minimumRedundancyLengths(uint32_t* a, int n) {
    a[0] += a[1];
    int root = 0;
    int leaf = 2;
    for (int next = 1; next < n - 1; ++next) {
        if (leaf >= n || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = static_cast<uint32_t>(next);
        } else {
            a[next] = a[leaf++];
        }
        if (leaf >= n || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = static_cast<uint32_t>(next);
        } else {
            a[next] += a[leaf++];
        }
    }
    a[n - 2] = 0;
    for (int next = n - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    int avail = 1;
    int used = 0;
    uint32_t depth = 0;
    root = n - 2;
    int next = n - 1;
    while (avail > 0) {
        while (root >= 0 && a[root] == depth) {
            ++used;
            --root;
        }
        while (avail > used) {
            a[next--] = depth;
            --avail;
        }
        avail = 2 * used;
        ++depth;
        used = 0;
    }
}

// Huffman code lengths for `freq`, none above maxBits. Always at least two
// codes, so that the code is complete: every decoder accepts it.
template <size_t N>
void buildLengths(const std::array<uint32_t, N>& freq, int maxBits, std::array<uint8_t, N>& lens) {
    // Symbols sorted by count, then by symbol; the key holds both.
    std::array<uint64_t, N> key;
    int m = 0;
    for (size_t s = 0; s < N; ++s) {
        lens[s] = 0;
        if (freq[s] != 0) key[m++] = uint64_t{freq[s]} << 16 | s;
    }
    if (m < 2) {
        const size_t first = m == 1 ? key[0] & 0xffff : 0;
        lens[first] = 1;
        lens[first == 0 ? 1 : 0] = 1;
        return;
    }
    // A few dozen symbols are sorted by counting, for each, the keys below
    // it (the keys differ): more comparisons than a sort's, but no branches
    // to mispredict.
    std::array<uint32_t, N> a;
    if (m <= 64) {
        std::array<uint64_t, N> sorted;
        for (int i = 0; i < m; ++i) {
            int rank = 0;
            for (int j = 0; j < m; ++j) rank += key[j] < key[i];
            sorted[rank] = key[i];
        }
        std::copy_n(sorted.begin(), m, key.begin());
    } else {
        std::sort(key.begin(), key.begin() + m);
    }
    for (int i = 0; i < m; ++i) a[i] = static_cast<uint32_t>(key[i] >> 16);
    minimumRedundancyLengths(a.data(), m);

    // Codes per length; those deeper than maxBits move up, keeping the sum
    // of 2^-length at 1 (the deepest level of a complete code holds an even count).
    std::array<int, N + 1> count{};
    const auto deepest = static_cast<int>(a[0]);
    for (int i = 0; i < m; ++i) ++count[a[i]];
    for (int len = deepest; len > maxBits; --len) {
        while (count[len] > 0) {
            int j = len - 2;
            while (count[j] == 0) --j;
            count[len] -= 2;
            count[len - 1] += 1;
            count[j + 1] += 2;
            count[j] -= 1;
        }
    }
    // The longest codes to the rarest symbols.
    int i = 0;
    for (int len = std::min(deepest, maxBits); len >= 1; --len) {
        for (int c = count[len]; c > 0; --c) lens[key[i++] & 0xffff] = static_cast<uint8_t>(len);
    }
}

void storeLE64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Writes bits LSB first. Every Put stores 8 bytes, so the buffer needs 8
// bytes of room past the last byte written.
class BitWriter {
  public:
    explicit BitWriter(uint8_t* p) : p_(p) {}

    // n + 7 <= 64.
    void Put(uint64_t bits, unsigned n) {
        buf_ |= bits << count_;
        count_ += n;
        storeLE64(p_, buf_);
        p_ += count_ >> 3;
        buf_ >>= count_ & ~7u;
        count_ &= 7;
    }
    // Pads with zero bits to the next byte boundary.
    void Align() {
        if (count_ == 0) return;
        ++p_;
        buf_ = 0;
        count_ = 0;
    }
    // At a byte boundary only.
    void Bytes(const uint8_t* b, size_t n) {
        std::memcpy(p_, b, n);
        p_ += n;
    }
    unsigned pendingBits() const { return count_; }
    uint8_t* end() const { return p_; }

  private:
    uint8_t* p_;
    uint64_t buf_ = 0;
    unsigned count_ = 0;
};

// Run-length encoding of the two code-length lists of a dynamic block.
struct CodeLengthTokens {
    std::array<uint8_t, litlenSymbols + distSymbols> symbol;
    std::array<uint8_t, litlenSymbols + distSymbols> extra;
    int n = 0;
    std::array<uint32_t, codeLengthSymbols> freq{};

    void add(uint8_t s, uint8_t e) {
        symbol[n] = s;
        extra[n++] = e;
        ++freq[s];
    }
    void encode(const uint8_t* lens, int total) {
        for (int i = 0; i < total;) {
            const uint8_t v = lens[i];
            int run = 1;
            while (i + run < total && lens[i + run] == v) ++run;
            i += run;
            if (v == 0) {
                for (; run >= 11; run -= std::min(run, 138)) {
                    add(18, static_cast<uint8_t>(std::min(run, 138) - 11));
                }
                if (run >= 3) {
                    add(17, static_cast<uint8_t>(run - 3));
                    run = 0;
                }
            } else {
                add(v, 0);
                --run;
                for (; run >= 3; run -= std::min(run, 6)) {
                    add(16, static_cast<uint8_t>(std::min(run, 6) - 3));
                }
            }
            for (; run > 0; --run) add(v, 0);
        }
    }
};

constexpr uint8_t codeLengthExtraBits(uint8_t s) {
    return s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0;
}

// Run starts: bit k of the result is set when p[k] differs from p[k - 1],
// for k from 0 to 63.
uint64_t changeMask(const uint8_t* p) {
#if defined(__SSE2__)
    uint64_t same = 0;
    for (int k = 0; k < 64; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 1));
        same |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))} << k;
    }
    return ~same;
#else
    uint64_t changed = 0;
    for (int k = 0; k < 64; ++k) changed |= uint64_t{p[k] != p[k - 1]} << k;
    return changed;
#endif
}

// A code: lengths and bit-reversed codes of both alphabets.
struct Code {
    std::array<uint8_t, litlenTable> litlenLens{};
    std::array<uint16_t, litlenTable> litlenCodes{};
    std::array<uint8_t, distSymbols> distLens{};
    std::array<uint16_t, distSymbols> distCodes{};
};

// One picture's deflate data, made of runs: a maximal run of one byte value
// is that value as a literal, then the rest of the run as a match at
// distance 1 when it has 3 bytes or more, or as literals when it is shorter
// (or when they cost fewer bits; see writeRuns). Matches with the row above
// would add a search at every byte for about half a percent less.
class RunCoder {
  public:
    RunCoder(const uint8_t* raw, size_t n)
        : raw_(raw),
          n_(n),
          starts_(std::make_unique_for_overwrite<uint32_t[]>(std::min(n, blockBytes) + 64)) {}

    // Writes the deflate data; returns its end. `out` has room for bound(n).
    uint8_t* Encode(uint8_t* out) {
        BitWriter w(out);
        if (n_ == 0) {
            w.Put(1 | fixedBlock << 1, 3);
            w.Put(fixedLitlenCodes[endOfBlock], fixedLitlenLengths[endOfBlock]);
        }
        for (size_t from = 0; from < n_; from += blockBytes) {
            const size_t to = std::min(n_, from + blockBytes);
            findRuns(from, to);
            countSymbols();
            writeBlock(w, to == n_);
        }
        w.Align();
        return w.end();
    }

    // Largest deflate data for n bytes: no block is longer than its bytes
    // stored, with 5 bytes of header for each piece of at most maxStored
    // bytes; and the bit writer's 8 bytes of room.
    static size_t bound(size_t n) {
        const size_t pieces = n / maxStored + n / blockBytes + 2;
        return n + 5 * pieces + 8;
    }

  private:
    // Bytes per block. A captcha picture is one block; the bound keeps the
    // list of runs small for large pictures.
    static constexpr size_t blockBytes = size_t{1} << 18;

    // The starts of the runs of [from, to), relative to `from`, and `to`
    // after them. The block's first byte starts a run whatever precedes it.
    void findRuns(size_t from, size_t to) {
        from_ = from;
        to_ = to;
        const size_t len = to - from;
        const uint8_t* p = raw_ + from;
        uint32_t* s = starts_.get();
        size_t count = 0;
        for (size_t at = 0; at < len; at += 64) {
            uint64_t m = changeMask(p + at);
            if (at == 0) m |= 1;  // p[-1] may not exist, and never joins the run
            if (len - at < 64) m &= (uint64_t{1} << (len - at)) - 1;
            // The set bits' positions, eight at a time whatever their count
            // (the slots past it are overwritten next): a loop that ends at
            // the last bit would mispredict its end for nearly every word.
            const auto found = static_cast<size_t>(std::popcount(m));
            const auto base = static_cast<uint32_t>(at);
            for (size_t k = 0; k < found; k += 8) {
                for (size_t i = 0; i < 8; ++i) {
                    s[count + k + i] = base + static_cast<uint32_t>(std::countr_zero(m));
                    m &= m - 1;
                }
            }
            count += found;
        }
        s[count] = static_cast<uint32_t>(len);
        runs_ = count;
    }

    // The rest of a run after its first byte, split into matches of at most
    // maxMatch that leave 0 or at least minMatch bytes; returns what is left.
    template <typename F>
    static size_t splitLongRun(size_t rest, F&& match) {
        while (rest > maxMatch) {
            const size_t m = std::min(maxMatch, rest - minMatch);
            match(m);
            rest -= m;
        }
        return rest;
    }

    void countSymbols() {
        // Four sets of counts, taken in turn by the runs: one set would make
        // each count wait for its previous store, as most runs add to the
        // same few counts. Per set: the counts of the literals, then those
        // of each rest length.
        constexpr size_t sets = 4, rests = litlenTable, setSize = rests + maxMatch + 1;
        std::array<uint32_t, sets * setSize> c{};
        const uint8_t* p = raw_ + from_;
        const uint32_t* s = starts_.get();
        auto count = [&](uint32_t* set, size_t j) {
            size_t rest = s[j + 1] - s[j] - 1;
            if (rest > maxMatch) [[unlikely]] {
                rest = splitLongRun(rest, [&](size_t m) { ++set[rests + m]; });
            }
            set[p[s[j]]] += 1 + shortRests[rest];
            ++set[rests + rest];
        };
        size_t j = 0;
        for (; j + sets <= runs_; j += sets) {
            for (size_t k = 0; k < sets; ++k) count(c.data() + k * setSize, j + k);
        }
        for (; j < runs_; ++j) count(c.data(), j);
        litlenFreq_.fill(0);
        distFreq_.fill(0);
        std::array<uint32_t, maxMatch + 1> restCount{};
        for (size_t k = 0; k < sets; ++k) {
            const uint32_t* set = c.data() + k * setSize;
            for (int v = 0; v < 256; ++v) litlenFreq_[v] += set[v];
            for (size_t r = 0; r <= maxMatch; ++r) restCount[r] += set[rests + r];
        }
        // Each length symbol stands for consecutive lengths.
        for (size_t r = minMatch; r <= maxMatch;) {
            const uint16_t sym = lengthCodes[r].symbol;
            uint32_t n = 0;
            for (; r <= maxMatch && lengthCodes[r].symbol == sym; ++r) n += restCount[r];
            litlenFreq_[sym] = n;
            distFreq_[0] += n;  // distance 1
        }
        litlenFreq_[endOfBlock] = 1;
    }

    uint64_t dataBits(const std::array<uint8_t, litlenTable>& litlenLens,
                      const std::array<uint8_t, distSymbols>& distLens) const {
        uint64_t bits = 0;
        for (int s = 0; s < litlenSymbols; ++s) {
            bits += uint64_t{litlenFreq_[s]} * (litlenLens[s] + litlenExtraBits[s]);
        }
        for (int s = 0; s < distSymbols; ++s) {
            bits += uint64_t{distFreq_[s]} * (distLens[s] + distExtraBits[s]);
        }
        return bits;
    }

    uint64_t storedBits(unsigned pending) const {
        uint64_t bits = 0;
        for (size_t at = from_; at < to_; at += maxStored) {
            bits += 3 + (8 - (pending + 3) % 8) % 8 + 32 + 8 * std::min(maxStored, to_ - at);
            pending = 0;
        }
        return bits;
    }

    void writeBlock(BitWriter& w, bool last) {
        // The dynamic code and its header.
        Code dyn;
        buildLengths(litlenFreq_, maxCodeBits, dyn.litlenLens);
        buildLengths(distFreq_, maxCodeBits, dyn.distLens);
        int hlit = litlenSymbols;
        while (dyn.litlenLens[hlit - 1] == 0) --hlit;
        int hdist = distSymbols;
        while (dyn.distLens[hdist - 1] == 0) --hdist;
        std::array<uint8_t, litlenSymbols + distSymbols> all;
        std::copy_n(dyn.litlenLens.begin(), hlit, all.begin());
        std::copy_n(dyn.distLens.begin(), hdist, all.begin() + hlit);
        CodeLengthTokens cl;
        cl.encode(all.data(), hlit + hdist);
        std::array<uint8_t, codeLengthSymbols> clLens;
        buildLengths(cl.freq, maxCodeLengthBits, clLens);
        int hclen = codeLengthSymbols;
        while (hclen > 4 && clLens[codeLengthOrder[hclen - 1]] == 0) --hclen;
        uint64_t dynamicBits = 3 + 5 + 5 + 4 + 3 * static_cast<uint64_t>(hclen);
        for (int s = 0; s < codeLengthSymbols; ++s) {
            dynamicBits +=
                uint64_t{cl.freq[s]} * (clLens[s] + codeLengthExtraBits(static_cast<uint8_t>(s)));
        }
        dynamicBits += dataBits(dyn.litlenLens, dyn.distLens);

        const uint64_t fixedBits = 3 + dataBits(fixedLitlenLengths, fixedDistLengths);
        const uint64_t stored = storedBits(w.pendingBits());

        if (stored < dynamicBits && stored < fixedBits) {
            writeStored(w, last);
            return;
        }
        if (fixedBits <= dynamicBits) {
            w.Put(last | fixedBlock << 1, 3);
            writeRuns(w, fixedCode());
            return;
        }
        w.Put(last | dynamicBlock << 1, 3);
        w.Put(static_cast<uint64_t>(hlit - 257), 5);
        w.Put(static_cast<uint64_t>(hdist - 1), 5);
        w.Put(static_cast<uint64_t>(hclen - 4), 4);
        for (int i = 0; i < hclen; ++i) w.Put(clLens[codeLengthOrder[i]], 3);
        const std::array<uint16_t, codeLengthSymbols> clCodes = canonicalCodes(clLens);
        for (int i = 0; i < cl.n; ++i) {
            const uint8_t s = cl.symbol[i];
            w.Put(clCodes[s], clLens[s]);
            if (const uint8_t e = codeLengthExtraBits(s)) w.Put(cl.extra[i], e);
        }
        dyn.litlenCodes = canonicalCodes(dyn.litlenLens);
        dyn.distCodes = canonicalCodes(dyn.distLens);
        writeRuns(w, dyn);
    }

    static const Code& fixedCode() {
        static const Code c{fixedLitlenLengths, fixedLitlenCodes, fixedDistLengths, fixedDistCodes};
        return c;
    }

    void writeStored(BitWriter& w, bool last) {
        for (size_t at = from_; at < to_;) {
            const size_t len = std::min(maxStored, to_ - at);
            const bool final = last && at + len == to_;
            w.Put(final | storedBlock << 1, 3);
            w.Align();
            const auto l = static_cast<uint16_t>(len);
            const uint8_t head[4] = {static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8),
                                     static_cast<uint8_t>(~l), static_cast<uint8_t>(~l >> 8)};
            w.Bytes(head, 4);
            w.Bytes(raw_ + at, len);
            at += len;
        }
    }

    void writeRuns(BitWriter& out, const Code& c) const {
        // A local writer: the one behind the reference would be reloaded
        // after every store, since the output bytes may alias it.
        BitWriter w = out;
        // A match's length symbol, extra bits and distance code, for each length.
        const uint64_t dist = c.distCodes[0];
        const unsigned distLen = c.distLens[0];
        std::array<uint64_t, maxMatch + 1> matchBits{};
        std::array<uint8_t, maxMatch + 1> matchLen{};
        for (size_t len = minMatch; len <= maxMatch; ++len) {
            const LengthCode& lc = lengthCodes[len];
            const unsigned l = c.litlenLens[lc.symbol];
            matchBits[len] =
                c.litlenCodes[lc.symbol] | uint64_t{lc.extra} << l | dist << (l + lc.extraBits);
            matchLen[len] = static_cast<uint8_t>(l + lc.extraBits + distLen);
        }
        // A whole run of each value present with a rest of at most
        // maxShortRest: the literal, then the rest as literals (always
        // below minMatch; and where they are shorter than the match and fit
        // in one write, fewer bits with the same code: the frequent
        // background value often has a code of a bit or two) or as a match.
        constexpr size_t rows = maxShortRest + 1;
        std::array<uint64_t, 256 * rows> shortBits;  // rows of absent values stay unset
        std::array<uint8_t, 256 * rows> shortLen;
        for (size_t v = 0; v < 256; ++v) {
            const unsigned l = c.litlenLens[v];
            if (l == 0) continue;
            const uint64_t lit = c.litlenCodes[v];
            uint64_t repeated = lit;  // the literal k + 1 times, while that fits
            for (size_t k = 0; k <= maxShortRest; ++k) {
                const bool fits = (k + 1) * l <= 56;
                if (k > 0 && fits) repeated |= lit << (k * l);
                const bool literals = fits && (k < minMatch || k * l < matchLen[k]);
                shortBits[v * rows + k] = literals ? repeated : lit | matchBits[k] << l;
                shortLen[v * rows + k] =
                    static_cast<uint8_t>(literals ? (k + 1) * l : l + matchLen[k]);
            }
        }
        const uint8_t* p = raw_ + from_;
        const uint32_t* s = starts_.get();
        for (size_t j = 0; j < runs_; ++j) {
            const uint8_t v = p[s[j]];
            const uint64_t lit = c.litlenCodes[v];
            const unsigned litLen = c.litlenLens[v];
            size_t rest = s[j + 1] - s[j] - 1;
            if (rest > maxMatch) [[unlikely]] {
                w.Put(lit, litLen);
                rest = splitLongRun(rest, [&](size_t m) { w.Put(matchBits[m], matchLen[m]); });
                if (rest >= minMatch) w.Put(matchBits[rest], matchLen[rest]);
                for (; rest > 0 && rest < minMatch; --rest) w.Put(lit, litLen);
                continue;
            }
            // The run in one write, from the table or as the literal and a
            // match: both are worked out and one is masked away, as a branch
            // on the length would be mispredicted at nearly every other run.
            const size_t k = v * rows + std::min(rest, maxShortRest);
            const uint64_t isShort = uint64_t{0} - (rest <= maxShortRest);  // all ones, or zero
            const uint64_t bits =
                (shortBits[k] & isShort) | ((lit | matchBits[rest] << litLen) & ~isShort);
            const uint64_t len = (shortLen[k] & isShort) | ((litLen + matchLen[rest]) & ~isShort);
            w.Put(bits, static_cast<unsigned>(len));
        }
        w.Put(c.litlenCodes[endOfBlock], c.litlenLens[endOfBlock]);
        out = w;
    }

    const uint8_t* raw_;
    size_t n_;
    std::unique_ptr<uint32_t[]> starts_;
    size_t runs_ = 0;
    size_t from_ = 0, to_ = 0;  // the block's bytes
    std::array<uint32_t, litlenTable> litlenFreq_{};
    std::array<uint32_t, distSymbols> distFreq_{};
};

// The coder with every helper inlined into it; on x86-64 with GCC built twice,
// for processors with AVX2 and the bit-manipulation instructions (x86-64-v3)
// and for any, the one to run chosen at load. (Not under ThreadSanitizer,
// whose run time is not ready yet when the choice is made.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CODER_TARGETS __attribute__((flatten, target_clones("arch=x86-64-v3", "default")))
#else
#define CODER_TARGETS __attribute__((flatten))
#endif

CODER_TARGETS base::Error deflateRuns(const uint8_t* raw, size_t n, std::string* out) {
    const size_t bound = RunCoder::bound(n);
    const auto data = std::make_unique_for_overwrite<uint8_t[]>(bound);
    RunCoder coder(raw, n);
    const uint8_t* end = coder.Encode(data.get());
    out->append(zlibHeader, sizeof zlibHeader);
    out->append(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(end - data.get()));
    appendAdler32(out, raw, n);
    return {};
}

}  // namespace

base::Error DeflateRows(RowCoder coder, const uint8_t* pix, size_t width, size_t height,
                        std::string* out) {
    const FilteredRows raw(pix, width, height);
    if (coder == RowCoder::runs) return deflateRuns(raw.data(), raw.size(), out);
    thread_local Deflater d;
    return d.Compress(raw.data(), raw.size(), out);
}

}  // namespace captcha
