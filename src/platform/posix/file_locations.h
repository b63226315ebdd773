#pragma once
// Where the Linux program keeps its files when its command line names them. Set once at start, before the
// Application exists; without these calls the settings file lies next to the executable and the log in
// the working directory, as on Windows.

#include <string>

// The settings file to read and write instead of the one next to the executable.
void UseSettingsFile(const std::string& path);

// The directory for the activity log instead of the working directory.
void UseLogDirectory(const std::string& directory);
