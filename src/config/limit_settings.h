#pragma once
// What a stranger's connections may hold, as the settings give it. The address is handed to anyone, so one
// host must not be able to take the server from everyone else: the limits are settings with defaults, and
// missing keys stay missing.

#include <cstddef>

#include "config/checked_settings.h"

struct ClientLimits {
    std::size_t maxClients = 0;
    std::size_t maxClientsPerAddress = 0;
    std::size_t connectBurstPerAddress = 0;
    std::size_t connectsPerSecondPerAddress = 0;
    std::size_t helloTimeoutSeconds = 0;
    std::size_t stallTimeoutSeconds = 0;
    std::size_t maxBufferedMiB = 0;
};

// Every limit from the settings, each malformed value said in the report and replaced by its default.
// Read at start and again whenever the settings are reloaded.
ClientLimits ReadLimitSettings(CheckedSettings& settings);
