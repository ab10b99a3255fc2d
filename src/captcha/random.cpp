// Reading the operating system's random source and deriving image seeds.
#include "captcha/random.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/log.h"
#include "base/random.h"

namespace captcha {
namespace {

// Operating-system bytes enter through fillRandom, which fixes the error prefix, and leave raw, as
// the process key, or reduced by rejection to digits and identifier characters. The key is read
// once and kept, so deriveSeed gives equal inputs the same seed for the life of the process.
// LoadKey forces that read early, turning a failing source into a start-up result instead of an
// exception from a later deriveSeed.
void fillRandom(uint8_t* buf, size_t size) {
    base::FillRandom(buf, size, "captcha: error reading random source: ");
}

RngKey readKey() {
    RngKey key;
    fillRandom(key.data(), key.size());
    return key;
}

}  // namespace

const RngKey& rngKey() {
    // Read at the first use: start-up makes that use its first step (LoadKey).
    static const RngKey key = readKey();
    return key;
}

bool LoadKey() {
    try {
        rngKey();
    } catch (const std::runtime_error& e) {
        base::WriteStderr(std::string(e.what()) + "\n");
        return false;
    }
    return true;
}

std::vector<uint8_t> randomBytes(int64_t length) {
    if (length < 0) throw std::runtime_error("captcha: bad length argument for randomBytes");
    std::vector<uint8_t> b(static_cast<size_t>(length));
    fillRandom(b.data(), b.size());
    return b;
}

std::vector<uint8_t> randomBytesMod(int64_t length, uint8_t mod) {
    if (length == 0) return {};
    if (length < 0 || length > std::numeric_limits<int64_t>::max() / 2) {
        throw std::runtime_error("captcha: bad length argument for randomBytesMod");
    }
    if (mod == 0) throw std::runtime_error("captcha: bad mod argument for randomBytesMod");
    // Bytes above maxrb are dropped so that each remainder comes from equally many bytes. For mod
    // 10, 256 % 10 is 6 and maxrb is 249, which leaves 25 bytes for each digit; for the 62
    // identifier characters maxrb is 247, four bytes each.
    const int maxrb = 255 - (256 % mod);
    std::vector<uint8_t> result(static_cast<size_t>(length));
    size_t i = 0;
    for (;;) {
        // The extra quarter makes room for rejected bytes: 20 characters ask for 25. If a batch
        // still falls short, i keeps its place and another is drawn.
        std::vector<uint8_t> batch = randomBytes(length + length / 4);
        for (uint8_t c : batch) {
            if (c > maxrb) continue;
            result[i++] = c % mod;
            if (i == result.size()) return result;
        }
    }
}

std::vector<uint8_t> RandomDigits(int64_t length) { return randomBytesMod(length, 10); }

std::string randomId() {
    std::vector<uint8_t> v = randomBytesMod(idLen, static_cast<uint8_t>(idChars.size()));
    std::string id(v.size(), '\0');
    for (size_t i = 0; i < v.size(); ++i) id[i] = idChars[v[i]];
    return id;
}

Seed deriveSeed(uint8_t purpose, std::string_view id, std::span<const uint8_t> digits) {
    std::string msg;
    msg.reserve(1 + id.size() + 1 + digits.size());
    msg.push_back(static_cast<char>(purpose));
    msg.append(id);
    // Marks where the identifier ends. idChars holds no zero byte, so with such an identifier no
    // other split into identifier and digits gives the same message.
    msg.push_back('\0');
    msg.append(reinterpret_cast<const char*>(digits.data()), digits.size());

    const RngKey& key = rngKey();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
             &macLen) == nullptr ||
        macLen < 16) {
        throw std::runtime_error("captcha: HMAC-SHA256 failed");
    }
    Seed seed;
    std::memcpy(seed.data(), mac, seed.size());
    return seed;
}

}  // namespace captcha
