// SMTP login helpers: the choice of mechanism, base64 and the CRAM-MD5 answer.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace mail {

enum class Mechanism { plain, login, cramMd5 };

// The mechanism for the parameters of a server's AUTH extension, by plain
// substring tests: "CRAM-MD5" first, then "LOGIN" without "PLAIN", else PLAIN
// (even when the server lists neither).
Mechanism ChooseMechanism(std::string_view authParams);

// The name used in the AUTH command.
const char* MechanismName(Mechanism mechanism);

// True for the hosts to which PLAIN and LOGIN may go unencrypted: "localhost",
// "127.0.0.1" and "::1" (also written "[::1]", the form a connection needs).
bool IsLocalHost(std::string_view host);

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Strict standard base64: the bytes, or "base64: illegal data at input byte %d".
base::Result<std::string> Base64Decode(std::string_view text);

// The CRAM-MD5 answer before base64: user, a space, lower-case hex HMAC-MD5 of
// the challenge keyed with the password (RFC 2195).
std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge);

}  // namespace mail
