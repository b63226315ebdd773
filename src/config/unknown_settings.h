#pragma once
// Sections and keys the program never reads. A mistyped name (HelloTimout=5, [Genral]) would otherwise
// leave its setting at the default without a word, so each one is a problem, with the name meant where
// one is close.

#include <string>
#include <string_view>
#include <vector>

#include "config/checked_settings.h"

// Adds a problem to the report for each section and each key of the file that the program does not read.
void NameUnknownSettings(const std::u16string& path, SettingsReport& report);

// The name among the known ones nearest to the given one (ignoring case) when it is close enough to be a
// typo of it: at most two edits (a letter left out, added, changed, or two swapped), and fewer than half
// its letters. Empty when none is.
std::u16string NearestName(std::u16string_view name, const std::vector<std::u16string>& known);
