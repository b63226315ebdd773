// UTF-8 decoding as the first message sees it.

#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTest, Utf8DecodesAndReplacesWhatIsMalformed) {
    using namespace std::string_literals;
    // Each case pairs input bytes with the UTF-16 text expected, and a failure prints the bytes
    // that caused it.
    struct {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"abc", u"abc"},
        {"\xe3\x83\x9b", u"ホ"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"a\xff"
         "b",
         u"a\uFFFDb"},
        {"\xe3\x83", u"\uFFFD"},
        {"\xc0\xaf", u"\uFFFD\uFFFD"},
        {"\xed\xa0\x80", u"\uFFFD"},
        {"\x80x", u"\uFFFDx"},
        {"x\0y"s, u"x\0y"s},
    };
    // The s suffix on the last case keeps its embedded NUL, which a plain literal would end at.
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.bytes), c.text) << c.bytes;
}

TEST(TextTest, RoundTripAndLoneSurrogates) {
    std::u16string text = u"ホスト \U0001F600 &";
    // The character outside the basic plane must survive both directions as a surrogate pair.
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    // A lone high surrogate cannot be encoded, so the replacement character's UTF-8 form is
    // expected instead.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

}  // namespace
