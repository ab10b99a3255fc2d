// Placeholder until the configuration loader lands.
#include "service/config.h"

namespace contactd {

conf Conf;

bool ParseFile(const std::string&) { return true; }

}  // namespace contactd
