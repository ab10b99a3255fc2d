// The parts of a connection that do not depend on its stream type.
#include "http/connection.h"

#include <boost/beast/core/string.hpp>

#include "base/log.h"

namespace http::internal {
namespace bhttp = boost::beast::http;

bhttp::status RefusalFor(const boost::system::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        return bhttp::status::unknown;  // the network's failure or a time limit
    }
    switch (static_cast<bhttp::error>(ec.value())) {
        case bhttp::error::end_of_stream:
        case bhttp::error::partial_message:
            return bhttp::status::unknown;  // the peer has gone: nobody to answer
        case bhttp::error::header_limit:
        case bhttp::error::buffer_overflow:
            return bhttp::status::request_header_fields_too_large;
        case bhttp::error::body_limit:
            return bhttp::status::payload_too_large;
        default:
            return bhttp::status::bad_request;
    }
}

bool ExpectsContinue(const Request& r) {
    auto expect = r.find(bhttp::field::expect);
    return r.version() >= 11 && expect != r.end() &&
           boost::beast::iequals(expect->value(), "100-continue");
}

void LogAbandoned(std::string_view peer, std::string_view what) {
    std::string line = "http: request from ";
    line.append(peer);
    line.append(" abandoned: ");
    // The message comes from deep inside a handler; keep the diagnostic on one line.
    for (char c : what) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    base::LogDated(line);
}

}  // namespace http::internal
