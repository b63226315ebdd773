// The log file: appended to, exclusive to one writer, and a log that cannot be opened says why.

#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/text.h"
#include "support/temp_dir.h"

namespace {

TEST(LogFileTest, AppendsAndRefusesASecondWriter) {
    TempDir dir;
    dir.Write("log.txt", "before\r\n");
    std::u16string path = FromNarrow((dir / "log.txt").string());
    std::u16string failure;
    LogFileHandle first = OpenLogFile(path, failure);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(failure, u"");
    EXPECT_EQ(OpenLogFile(path, failure), nullptr);
    EXPECT_EQ(failure, u"the activity log " + path + u" is written by another server; going on without a log");
    AppendToLogFile(first, "after\r\n", 7);
    CloseLogFile(first);
    EXPECT_EQ(dir.Read("log.txt"), "before\r\nafter\r\n");

    LogFileHandle again = OpenLogFile(path, failure);
    EXPECT_NE(again, nullptr);
    CloseLogFile(again);
}

TEST(LogFileTest, UnopenableLogNamesThePathAndTheReason) {
    TempDir dir;
    dir.Write("file", "");
    struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {(dir / "missing" / "log.txt").string(), "No such file or directory"},
        {(dir / "file" / "log.txt").string(), "Not a directory"},
    };
    for (const auto& c : cases) {
        std::u16string failure;
        EXPECT_EQ(OpenLogFile(FromNarrow(c.path), failure), nullptr) << c.path;
        EXPECT_EQ(Utf16ToUtf8(failure),
                  "cannot open the activity log " + c.path + ": " + c.reason + "; going on without a log");
    }
}

}  // namespace
