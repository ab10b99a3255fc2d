// The list of every refusal the configuration loader can print, so that the documents can be
// held to it: a new refusal is one more line of the table in config_reasons.cpp.
#pragma once

#include <string_view>
#include <vector>

namespace contactd {

// One refusal: the key it names and, for "ERROR: bad value for 'KEY' in config file "...":
// REASON", the reason; a "{}" in it stands for a part the loader fills in (a number, a list,
// the system's description of a failure). `missing` marks "ERROR: missing value for 'KEY' ...".
struct LoaderReason {
    std::string_view key;
    std::string_view reason;
    bool missing = false;
};

// Every refusal, in the order of the checks.
std::vector<LoaderReason> LoaderReasons();

// True when `reason` is one of `key`'s refusals ("" with `missing` for the missing-value line);
// a "{}" matches any text of at least one character. The keys of [[contact_form]] tables
// ("contact_form[2].path") are held to a list of their own, which LoaderReasons leaves out.
bool IsLoaderReason(std::string_view key, std::string_view reason, bool missing = false);

}  // namespace contactd
