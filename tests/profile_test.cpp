// The ini store on real files: reads, writes that keep the rest of the file, case, quotes and bounds.

#include "platform/profile.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/temp_dir.h"

namespace {

struct ReadCase {
    const char* what;
    std::string file;
    std::u16string section, key;
    std::size_t buffer;
    std::u16string value;
};

TEST(ProfileTest, Reads) {
    ReadCase cases[] = {
        {"plain", "[Connect]\nPort=5000\n", u"Connect", u"Port", 260, u"5000"},
        {"missing file", "", u"Connect", u"Port", 260, u""},
        {"missing key", "[Connect]\nAddress=x\n", u"Connect", u"Port", 260, u""},
        {"key in another section", "[General]\nPort=1\n[Connect]\n", u"Connect", u"Port", 260, u""},
        {"case of names", "[connect]\nPORT=7\n", u"Connect", u"Port", 260, u"7"},
        {"blanks around", "  [Connect]  \r\n  Port  =  8 9  \r\n", u"Connect", u"Port", 260, u"8 9"},
        {"quotes removed", "[Connect]\nAddress=\"a b\"\n", u"Connect", u"Address", 260, u"a b"},
        {"cut to buffer", "[Connect]\nIsShowIP=TrueAndMore\n", u"Connect", u"IsShowIP", 6, u"TrueA"},
        {"comment skipped", "[Connect]\n;Port=1\nPort=2\n", u"Connect", u"Port", 260, u"2"},
        {"first of two", "[Connect]\nPort=1\nPort=2\n", u"Connect", u"Port", 260, u"1"},
        {"utf-8 value", "[Connect]\nAddress=ホスト\n", u"Connect", u"Address", 260, u"ホスト"},
        {"no final newline", "[Connect]\nPort=3", u"Connect", u"Port", 260, u"3"},
        {"byte-order mark", "\xEF\xBB\xBF[Connect]\nPort=4\n", u"Connect", u"Port", 260, u"4"},
    };
    for (const ReadCase& c : cases) {
        TempDir dir;
        if (!c.file.empty())
            dir.Write("s.ini", c.file);
        std::u16string path = FromNarrow((dir / "s.ini").string());
        EXPECT_EQ(ProfileReadString(path, c.section, c.key, c.buffer), c.value) << c.what;
    }
}

struct WriteCase {
    const char* what;
    std::string before;
    std::u16string section, key, value;
    std::string after;
};

TEST(ProfileTest, WritesKeepTheRestOfTheFile) {
    WriteCase cases[] = {
        {"new file", "", u"Connect", u"Port", u"15312", "[Connect]\nPort=15312\n"},
        {"new key after the last", "[Connect]\nAddress=\n\n[General]\nLogging=1\n", u"Connect", u"Port", u"1",
         "[Connect]\nAddress=\nPort=1\n\n[General]\nLogging=1\n"},
        {"replace keeps comments", "; mine\n[Connect]\n; port\nport=1\n", u"Connect", u"Port", u"2",
         "; mine\n[Connect]\n; port\nPort=2\n"},
        {"new section appended", "[Connect]\nPort=1\n", u"General", u"Logging", u"1",
         "[Connect]\nPort=1\n[General]\nLogging=1\n"},
        {"crlf kept", "[Connect]\r\nPort=1\r\n", u"Connect", u"Address", u"",
         "[Connect]\r\nPort=1\r\nAddress=\r\n"},
        {"no final newline", "[Connect]\nPort=1", u"Connect", u"Port", u"2", "[Connect]\nPort=2"},
        {"byte-order mark kept", "\xEF\xBB\xBF[Connect]\nPort=1\n", u"Connect", u"Port", u"2",
         "\xEF\xBB\xBF[Connect]\nPort=2\n"},
    };
    for (const WriteCase& c : cases) {
        TempDir dir;
        if (!c.before.empty())
            dir.Write("s.ini", c.before);
        std::u16string path = FromNarrow((dir / "s.ini").string());
        EXPECT_TRUE(ProfileWriteString(path, c.section, c.key, c.value)) << c.what;
        EXPECT_EQ(dir.Read("s.ini"), c.after) << c.what;
        EXPECT_EQ(ProfileReadString(path, c.section, c.key, 260), c.value) << c.what;
    }
}

TEST(ProfileTest, WriteKeepsTheFilePermissions) {
    for (auto mode :
         {std::filesystem::perms(0600), std::filesystem::perms(0640), std::filesystem::perms(0664)}) {
        TempDir dir;
        dir.Write("s.ini", "[Connect]\nTokenKey=AbcdefGhijk\n");
        std::filesystem::permissions(dir / "s.ini", mode);
        EXPECT_TRUE(ProfileWriteString(FromNarrow((dir / "s.ini").string()), u"Connect", u"Port", u"1"));
        EXPECT_EQ(std::filesystem::status(dir / "s.ini").permissions(), mode);
        EXPECT_EQ(dir.Read("s.ini"), "[Connect]\nTokenKey=AbcdefGhijk\nPort=1\n");
    }
}

TEST(ProfileTest, WriteIntoAnUnwritableDirectoryFails) {
    EXPECT_FALSE(ProfileWriteString(u"/proc/kestrelmoor-none/s.ini", u"Connect", u"Port", u"1"));
}

}  // namespace
