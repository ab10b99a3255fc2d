// Fuzz target for the address parser: no crash, and an accepted address holds
// no line break or other control character but tab (it goes into SMTP commands)
// and parses again to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    base::Result<mail::Address> parsed = mail::ParseAddress(text);
    if (!parsed.ok()) {
        if (parsed.error().message().rfind("mail: ", 0) != 0) std::abort();
        return 0;
    }
    const mail::Address& address = *parsed;
    for (unsigned char c : address.spec) {
        if ((c < ' ' && c != '\t') || c == 0x7F) std::abort();
    }
    if (address.spec.find('@') == std::string::npos) std::abort();
    base::Result<mail::Address> again = mail::ParseAddress(address.spec);
    if (!again.ok() || again->spec != address.spec) std::abort();
    return 0;
}
