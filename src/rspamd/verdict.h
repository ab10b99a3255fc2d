// rspamd's answer to one message: its action, read from the JSON reply of /checkv2, and
// what this service does with a mail for each action.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rspamd {

// The actions rspamd's scanner reports, in the order of rising scores.
enum class Action { noAction, greylist, addHeader, rewriteSubject, softReject, reject };

// The action named as rspamd spells it ("no action", "add header", ...); nothing for
// any other text.
std::optional<Action> ParseAction(std::string_view text);
std::string_view ActionName(Action action);

// What becomes of the mail. A form cannot be sent again later, so the actions that ask a
// mail server to delay the message mark it instead.
enum class Treatment {
    deliver,  // unchanged
    mark,     // delivered with the spam headers (and the subject rspamd gives, if any)
    drop,     // not delivered; the visitor's answer does not change
};
Treatment TreatmentOf(Action action);

struct Verdict {
    Action action = Action::noAction;
    double score = 0;
    // The subject rspamd asks for, as it sent it; only with rewriteSubject.
    std::optional<std::string> subject;
};

// The longest reply read; a longer one is not an answer this service needs (rspamd's
// replies to a contact mail are a few hundred bytes to a few kilobytes).
inline constexpr size_t maxReplyBytes = size_t{256} << 10;
// Scores beyond this are taken as a broken reply rather than formatted.
inline constexpr double maxScore = 1e6;

// Reads the body of a /checkv2 reply: a JSON object with a known "action" and a numeric
// "score" within +-maxScore; "subject" is kept when the action rewrites the subject and
// it is a string. Other members are ignored. The error's text says what was wrong; it may quote
// an unknown action, so it is peer text to escape before logging.
base::Result<Verdict> ParseReply(std::string_view body);

// The score as the mail's header shows it: two decimals ("7.20", "-1.50").
std::string FormatScore(double score);

}  // namespace rspamd
