// The Connect/Port value as the list of ports to try.

#include "config/port_list.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(PortListTest, PiecesBetweenCommas) {
    struct {
        std::u16string value;
        std::vector<std::int32_t> ports;
    } cases[] = {
        {u"5000,6000", {5000, 6000}},
        {u"7000, x ,8000", {7000, 0, 8000}},
        {u",,", {15312}},
        {u"", {15312}},
        {u"abc", {0}},
        {u" 42 ", {42}},
        {u"+80", {80}},
        {u"-1", {-1}},
        {u"99999999999", {-1}},
        {u"1,,2,", {1, 2}},
        {u"12ab", {12}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParsePortList(c.value), c.ports) << Utf16ToUtf8(c.value);
}

}  // namespace
