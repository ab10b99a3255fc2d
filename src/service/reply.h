// The JSON answer of both endpoints and the one operation that writes it.
#pragma once

#include <optional>
#include <string>

#include "http/server.h"
#include "puzzle/puzzle.h"

namespace contactd {

// Serialised as {"success":...} with "id" only when not empty.
struct Answer {
    bool Success = false;
    std::string Id;
};

// Writes `answer` with status `code` and Content-Type application/json.
// Each handler calls it exactly once, as its last action on `w`.
void Reply(http::Response& w, int code, Answer answer);
// The same with the challenge of a proof of work as the member "pow" after "id",
// when there is one; without a `picture` the challenge says so ("picture":false), so
// that a page knows there are no digits to ask for.
void Reply(http::Response& w, int code, Answer answer,
           const std::optional<puzzle::Challenge>& challenge, bool picture = true);

}  // namespace contactd
