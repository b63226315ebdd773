#pragma once
// The status command's answers: a table a person reads, and JSON for programs. Both are UTF-8.

#include <string>

#include "status/status_snapshot.h"

std::string StatusTable(const StatusSnapshot& snapshot);
std::string StatusJson(const StatusSnapshot& snapshot);
