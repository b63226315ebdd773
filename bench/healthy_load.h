// The load generator's healthy mode, beside its other modes.
#pragma once

#include "load_common.h"

namespace bench {

int RunHealthy(const std::map<std::string, std::string>& options);

}  // namespace bench
