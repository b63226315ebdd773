#include "config/unknown_settings.h"

#include <algorithm>

#include "config/every_setting.h"
#include "platform/profile.h"

namespace {

char16_t Lower(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

// Edits from one name to the other, two neighbouring letters swapped counting as one.
std::size_t EditDistance(std::u16string_view a, std::u16string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t change = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && EditDistance(a, b) == 0;
}

bool Known(std::u16string_view name, const std::vector<std::u16string>& known) {
    return std::any_of(known.begin(), known.end(),
                       [&](const std::u16string& k) { return SameName(name, k); });
}

std::u16string Suggestion(std::u16string_view name, const std::vector<std::u16string>& known,
                          std::u16string_view before, std::u16string_view after) {
    std::u16string nearest = NearestName(name, known);
    return nearest.empty()
               ? u""
               : u" (did you mean " + std::u16string(before) + nearest + std::u16string(after) + u"?)";
}

}  // namespace

std::u16string NearestName(std::u16string_view name, const std::vector<std::u16string>& known) {
    std::u16string nearest;
    std::size_t best = 3;
    for (const std::u16string& candidate : known) {
        std::size_t distance = EditDistance(name, candidate);
        if (distance < best && distance * 2 < name.size()) {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}

void NameUnknownSettings(const std::u16string& path, SettingsReport& report) {
    // What the program reads is what a full reading asks for: a key added to the program is known here
    // with no list to keep beside it.
    SettingsReport read;
    CheckedSettings settings(path, read);
    ReadEverySetting(settings);
    std::vector<std::u16string> sectionNames;
    std::vector<std::pair<std::u16string, std::u16string>> keyNames;
    for (const std::u16string& line : read.inForce) {
        std::size_t slash = line.find(u'/');
        std::size_t equals = line.find(u'=');
        std::u16string section = line.substr(0, slash);
        if (!Known(section, sectionNames))
            sectionNames.push_back(section);
        keyNames.emplace_back(section, line.substr(slash + 1, equals - slash - 1));
    }
    for (const ProfileSection& section : ProfileListSections(path)) {
        if (!Known(section.name, sectionNames)) {
            report.problems.push_back(u"[" + section.name + u"] is not a section this program reads" +
                                      Suggestion(section.name, sectionNames, u"[", u"]") +
                                      u"; its keys are ignored");
            continue;
        }
        std::vector<std::u16string> sectionKeys, otherKeys;
        for (const auto& [owner, key] : keyNames)
            (SameName(owner, section.name) ? sectionKeys : otherKeys).push_back(owner + u"/" + key);
        for (const std::u16string& key : section.keys) {
            std::u16string name = section.name + u"/" + key;
            if (Known(name, sectionKeys))
                continue;
            // A known key in the wrong section is named with the section it belongs to.
            std::u16string elsewhere;
            for (const std::u16string& other : otherKeys)
                if (SameName(other.substr(other.find(u'/') + 1), key))
                    elsewhere = other;
            std::u16string hint =
                !elsewhere.empty() ? u" (it belongs in [" + elsewhere.substr(0, elsewhere.find(u'/')) + u"])"
                                   : Suggestion(name, sectionKeys, u"", u"");
            report.problems.push_back(name + u" is not a setting this program reads" + hint +
                                      u"; it is ignored");
        }
    }
}
