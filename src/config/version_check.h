#pragma once

#include <string>
#include <string_view>

// Fetches the version file and compares it with the program's version. True: serve. False: a different
// version is published (the user has been told where to get it), or the answer could not be read.
bool CheckPublishedVersion(std::u16string_view updateCheckUrl, std::u16string_view homePageUrl);

// The comparison alone, for a version file that was read whole: true when it names the program's version,
// otherwise the user is told which version is published and where to find it.
bool VersionFileAllowsServing(const std::string& body, std::u16string_view homePageUrl);
