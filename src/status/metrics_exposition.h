#pragma once
// The metrics in Prometheus' text exposition format (version 0.0.4), UTF-8.

#include <string>

#include "status/status_snapshot.h"

std::string MetricsExposition(const StatusSnapshot& snapshot);
