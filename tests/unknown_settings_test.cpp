// Names the program never reads, found in real files: each said once, with the name meant where one is
// close, and nothing said of a file that only holds names the program reads (in any case of letters).

#include "config/unknown_settings.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/temp_dir.h"

namespace {

// NameUnknownSettings takes a path, so the content is written to a real file in a fresh directory
// that is removed on return; the problems are returned in the order reported, converted to UTF-8.
std::vector<std::string> UnknownIn(const std::string& content) {
    TempDir dir;
    dir.Write("kestrelmoor.ini", content);
    SettingsReport report;
    NameUnknownSettings(FromNarrow((dir / "kestrelmoor.ini").string()), report);
    std::vector<std::string> said;
    for (const std::u16string& line : report.problems)
        said.push_back(Utf16ToUtf8(line));
    return said;
}

// The first case shows that lower-case names such as maxclients and [general], and a key with an
// empty value, count as read. The third shows that a key before any section and a line starting
// with ; are not reported. Messages follow the file's order, and a key known in another section is
// pointed there instead of being offered a near name.
TEST(UnknownSettingsTest, NamesEachUnknownSectionAndKey) {
    struct Case {
        std::string file;
        std::vector<std::string> said;
    } cases[] = {
        {"[Connect]\nAddress=\nPort=1\nmaxclients=3\n[general]\nLogging=1\nMetrics=\n", {}},
        {"", {}},
        {"Stray=1\n[Connect]\n;MaxClient=1\n", {}},
        {"[Connect]\nMaxClient=10\n",
         {"Connect/MaxClient is not a setting this program reads (did you mean Connect/MaxClients?); it is "
          "ignored"}},
        {"[Connect]\nHelloTimout=5\nColour=red\n",
         {"Connect/HelloTimout is not a setting this program reads (did you mean Connect/HelloTimeout?); it "
          "is "
          "ignored",
          "Connect/Colour is not a setting this program reads; it is ignored"}},
        {"[Genral]\nLogging=1\n[Display]\nX=1\n",
         {"[Genral] is not a section this program reads (did you mean [General]?); its keys are ignored",
          "[Display] is not a section this program reads; its keys are ignored"}},
        {"[Connect]\nLogging=1\n",
         {"Connect/Logging is not a setting this program reads (it belongs in [General]); it is ignored"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnknownIn(c.file), c.said) << c.file;
}

// Pt and Addresses both differ from a known name by two letters, yet only the longer one gets a
// suggestion, and MAXCLIENT matches even though its case differs.
TEST(UnknownSettingsTest, NearestNameIsATypoOrNothing) {
    const std::vector<std::u16string> known = {u"Port", u"Address", u"MaxClients", u"MaxClientsPerAddress"};
    struct Case {
        std::u16string name, nearest;
    } cases[] = {
        {u"Prot", u"Port"},
        {u"Adress", u"Address"},
        {u"MAXCLIENT", u"MaxClients"},
        {u"MaxClientPerAdress", u"MaxClientsPerAddress"},
        {u"Pt", u""},
        {u"Colour", u""},
        {u"Addresses", u"Address"},
        {u"Ports", u"Port"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf16ToUtf8(NearestName(c.name, known)), Utf16ToUtf8(c.nearest)) << Utf16ToUtf8(c.name);
}

}  // namespace
