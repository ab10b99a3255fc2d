// The TLS clients' certificate name check (mail and the Redis store): Asio's
// standard check, remembering whether it, and not the chain, failed.
#pragma once

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>

namespace base {

// A verify callback: the chain as OpenSSL judged it, then the name. Sets
// *mismatch when the chain was good and the name was not, so that the error
// can say so.
struct TlsNameCheck {
    boost::asio::ssl::host_name_verification check;
    bool* mismatch;

    bool operator()(bool preverified, boost::asio::ssl::verify_context& ctx) {
        bool ok = check(preverified, ctx);
        if (preverified && !ok) *mismatch = true;
        return ok;
    }
};

}  // namespace base
