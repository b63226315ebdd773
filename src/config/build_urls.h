#pragma once
// The maker's addresses, set when the program is built (CMake cache variables KESTRELMOOR_UPDATE_URL and
// KESTRELMOOR_HOME_URL). An empty update-check address skips the version check.

extern const char16_t kUpdateCheckUrl[];
extern const char16_t kHomePageUrl[];
