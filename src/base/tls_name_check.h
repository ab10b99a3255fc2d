// The TLS clients' certificate name check (mail and the Redis store): Asio's
// standard check, remembering whether it, and not the chain, failed.
#pragma once

#include <openssl/x509_vfy.h>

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
        if (preverified && !ok) {
            *mismatch = true;
            // The handshake's alert follows the store's error: left at "ok", the
            // server would hear "internal error" instead of "bad certificate".
            X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
        }
        return ok;
    }
};

}  // namespace base
