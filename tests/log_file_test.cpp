// The log file: appended to, and exclusive to one writer.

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
    LogFileHandle first = OpenLogFile(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OpenLogFile(path), nullptr);
    AppendToLogFile(first, "after\r\n", 7);
    CloseLogFile(first);
    EXPECT_EQ(dir.Read("log.txt"), "before\r\nafter\r\n");

    LogFileHandle again = OpenLogFile(path);
    EXPECT_NE(again, nullptr);
    CloseLogFile(again);
}

TEST(LogFileTest, UnwritableDirectoryGivesNoLog) {
    EXPECT_EQ(OpenLogFile(u"/proc/kestrelmoor-none/log.txt"), nullptr);
}

}  // namespace
