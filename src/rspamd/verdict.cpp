// The /checkv2 reply's reader and the table of actions. Boost.JSON is used header-only,
// from this one file.
#include "rspamd/verdict.h"

#include <boost/json/src.hpp>
#include <cmath>
#include <cstdio>

namespace rspamd {

namespace {

namespace json = boost::json;

// Turns rspamd's reply into a Verdict and maps each action to its name and treatment through one
// table. ParseReply refuses the reply at the first check that fails, in the order size, JSON,
// action, score, and looks up the action with ParseAction. ActionName and TreatmentOf read the
// same rows through rowOf, so a new action needs a row here to be recognised and treated.
struct ActionRow {
    std::string_view name;
    Action action;
    Treatment treatment;
};
constexpr ActionRow actionRows[] = {
    {"no action", Action::noAction, Treatment::deliver},
    {"greylist", Action::greylist, Treatment::mark},
    {"add header", Action::addHeader, Treatment::mark},
    {"rewrite subject", Action::rewriteSubject, Treatment::mark},
    {"soft reject", Action::softReject, Treatment::mark},
    {"reject", Action::reject, Treatment::drop},
};

// An action without a row falls back to the first one, so the row that delivers unchanged has to
// stay first.
const ActionRow& rowOf(Action action) {
    for (const ActionRow& row : actionRows) {
        if (row.action == action) return row;
    }
    return actionRows[0];
}

// The longest action name quoted in an error.
constexpr size_t quotedActionMax = 40;

}  // namespace

// The match is exact, case and spaces included: "Reject" gives nothing, and ParseReply then
// refuses the whole reply.
std::optional<Action> ParseAction(std::string_view text) {
    for (const ActionRow& row : actionRows) {
        if (row.name == text) return row.action;
    }
    return std::nullopt;
}

std::string_view ActionName(Action action) { return rowOf(action).name; }

Treatment TreatmentOf(Action action) { return rowOf(action).treatment; }

std::string FormatScore(double score) {
    char text[32];
    // Callers pass scores within maxScore, which fit; the clamp keeps any other in the buffer.
    const double shown = std::fmax(-maxScore, std::fmin(maxScore, score));
    std::snprintf(text, sizeof text, "%.2f", shown);
    return text;
}

base::Result<Verdict> ParseReply(std::string_view body) {
    // Checked before parsing, so an oversized body costs no parsing work or memory.
    if (body.size() > maxReplyBytes) return base::Error::Of("reply larger than the limit");
    json::error_code ec;
    json::parse_options options;
    // Bounds how deeply arrays and objects may nest; a deeper reply sets `ec` and is refused as
    // not JSON.
    options.max_depth = 32;
    const json::value value =
        json::parse(json::string_view(body.data(), body.size()), ec, json::storage_ptr(), options);
    if (ec) return base::Error::Of("reply is not JSON (" + ec.message() + ")");
    const json::object* object = value.if_object();
    if (object == nullptr) return base::Error::Of("reply is not a JSON object");

    const json::value* action = object->if_contains("action");
    if (action == nullptr || !action->is_string()) {
        return base::Error::Of("reply has no action");
    }
    const json::string& actionText = action->get_string();
    const std::optional<Action> known =
        ParseAction(std::string_view(actionText.data(), actionText.size()));
    if (!known) {
        // Counts bytes: a 50-byte action is quoted as its first 40 followed by "...", one of 40 in
        // full.
        const size_t shown = std::min(actionText.size(), quotedActionMax);
        return base::Error::Of("reply has an unknown action \"" +
                               std::string(actionText.data(), shown) +
                               (shown < actionText.size() ? "...\"" : "\""));
    }
    Verdict verdict;
    verdict.action = *known;

    const json::value* score = object->if_contains("score");
    if (score == nullptr || !score->is_number()) return base::Error::Of("reply has no score");
    // Converts integers too, so a score written as 7 reads as 7.0. The is_number check has to come
    // first, since this overload throws on other kinds.
    verdict.score = score->to_number<double>();
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with infinity and values beyond the limit.
    if (!(std::fabs(verdict.score) <= maxScore))
        return base::Error::Of("reply's score is out of range");

    // Without a subject the mail is still marked, its subject kept.
    if (verdict.action == Action::rewriteSubject) {
        const json::value* subject = object->if_contains("subject");
        if (subject != nullptr && subject->is_string()) {
            const json::string& text = subject->get_string();
            // Kept raw, control characters and all; MarkMessage passes it through SafeSubject
            // before it reaches a header.
            verdict.subject.emplace(text.data(), text.size());
        }
    }
    return verdict;
}

}  // namespace rspamd
