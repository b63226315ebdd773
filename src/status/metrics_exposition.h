#pragma once
// The metrics in Prometheus' text exposition format (version 0.0.4), UTF-8, from a snapshot of the counts
// alone (SnapshotDetail::kCountsOnly): a scrape does not walk the Players.

#include <string>

#include "status/status_snapshot.h"

std::string MetricsExposition(const StatusSnapshot& snapshot);
