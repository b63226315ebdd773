#pragma once
// Where the Linux program keeps its files when its command line names them. Set once at start, before the
// Application exists; without these calls the settings file lies next to the executable and the log in
// the working directory, as on Windows.

#include <string>

// The settings file to read and write instead of the one next to the executable.
void UseSettingsFile(const std::string& path);

// Makes the user's settings directory (~/.config/kestrelmoor) when the settings file is to be there: an
// installed program run without --settings. Only a program about to serve makes it; --check makes nothing.
void MakeSettingsDirectory();

// Whether the settings file is to be in that directory and the directory is not there yet: --check then
// says the file is missing, as the start makes both.
bool SettingsDirectoryMadeAtStart();

// The directory for the activity log instead of the working directory.
void UseLogDirectory(const std::string& directory);

// Whether the settings file can serve: it is a regular file the program may read, or it is missing and may
// be created (its directory exists). Otherwise false, and problem names the file and the reason: serving
// on the defaults, with the built-in token key, is not what the user asked for.
bool CheckSettingsFile(const std::string& path, std::string& problem);

// Whether the activity log's directory exists and may be written, without writing anything. Otherwise
// false, and problem names the directory and the reason.
bool CheckLogDirectory(std::string& problem);
