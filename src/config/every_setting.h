#pragma once

#include "config/checked_settings.h"

// Reads every setting the program reads, in the order the sections and keys are documented, so that the
// report holds each one in force and each problem. Nothing is written.
void ReadEverySetting(CheckedSettings& settings);
