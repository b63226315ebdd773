// The console shows a panel text as the Windows panel would.

#include "ui/panel_text.h"

#include <gtest/gtest.h>

namespace {

TEST(PanelTextTest, PanelShowsDoubledAmpersandsOnce) {
    EXPECT_EQ(PanelTextAsShown(u"qz4:a&&b"), u"qz4:a&b");
    EXPECT_EQ(PanelTextAsShown(u"&&&&&&B1"), u"&&&B1");
    EXPECT_EQ(PanelTextAsShown(u"&File"), u"File");
    EXPECT_EQ(PanelTextAsShown(u"plain"), u"plain");
}

}  // namespace
