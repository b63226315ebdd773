// The Connect/Port value as the list of ports to try: every piece that is not a port is skipped and named.

#include "config/port_list.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(PortListTest, PortsBetweenCommasAndEveryOtherPieceNamed) {
    struct {
        std::u16string value;
        std::vector<std::uint16_t> ports;
        std::vector<std::u16string> skipped;
    } cases[] = {
        {u"5000,6000", {5000, 6000}, {}},
        {u",,", {15312}, {}},
        {u"", {15312}, {}},
        {u" 42 ", {42}, {}},
        {u"+80", {80}, {}},
        {u"1,,2,", {1, 2}, {}},
        {u"1,65535", {1, 65535}, {}},
        {u"7000, x ,8000", {7000, 8000}, {u" x "}},
        {u"abc", {}, {u"abc"}},
        {u"0", {}, {u"0"}},
        {u"-5", {}, {u"-5"}},
        {u"70000", {}, {u"70000"}},
        {u"65536,5000", {5000}, {u"65536"}},
        {u"99999999999999999999", {}, {u"99999999999999999999"}},
        {u"16020x", {}, {u"16020x"}},
        {u"12 34", {}, {u"12 34"}},
    };
    for (const auto& c : cases) {
        std::vector<std::u16string> problems;
        EXPECT_EQ(ParsePortList(c.value, problems), c.ports) << Utf16ToUtf8(c.value);
        std::vector<std::u16string> expected;
        for (const std::u16string& piece : c.skipped)
            expected.push_back(u"Connect/Port: \"" + piece + u"\" is not a port number from 1 to 65535; it is skipped");
        EXPECT_EQ(problems, expected) << Utf16ToUtf8(c.value);
    }
}

}  // namespace
