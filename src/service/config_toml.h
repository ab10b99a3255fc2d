// The configuration file's TOML reading: the reader's syntax errors and the wrong kinds of
// value put into the one-line messages the service prints.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace contactd {

// Parses `text`, a leading byte-order mark skipped. A syntax error reads "(line, column): "
// and the reader's description on one line; a key defined twice is named as the file writes
// it: "(2, 9): The following key was defined twice: \"a b\"".
base::Result<toml::table> ParseToml(std::string_view text);

// The message for the value `node` of `key` when a `wanted` ("string", "int64", ...) was
// expected: "(1, 1): Can't convert 8000(string) to int64".
std::string WrongValue(const toml::key& key, const toml::node& node, std::string_view wanted);

}  // namespace contactd
