// Player::ParseHello over the layout's edge cases, the hex fields and the match test.

#include "match/player.h"

#include <gtest/gtest.h>

#include "hello_builder.h"

namespace {

struct HelloCase {
    const char* name;
    std::u16string body;
    bool accepted;
    std::u16string expectedName;
};

void PrintTo(const HelloCase& c, std::ostream* out) {
    *out << c.name;
}

std::u16string Replace(std::u16string body, std::size_t position, char16_t unit) {
    body[position] = unit;
    return body;
}

std::u16string WithAllowEntryUnits(std::size_t declared) {
    // One allow entry of `declared` units, followed by exactly three units of text and nothing else.
    HelloFields f;
    f.tail.clear();
    std::u16string body = HelloBody(f);
    body[25] = CountUnit(1);
    return body + CountUnit(declared) + u"bob";
}

std::vector<HelloCase> HelloCases() {
    HelloFields minimal;
    minimal.name.clear();
    std::u16string shortest = HelloBody(minimal);  // 29 units with the tail
    HelloFields longName;
    longName.name = std::u16string(31, u'n');
    HelloFields repeated;
    repeated.allow = {u"bob", u"bob", u""};
    HelloFields many;
    many.deny = std::vector<std::u16string>(63, u"x");
    HelloFields trailing;
    trailing.tail = u"anything at all";
    HelloFields lowerHex;
    lowerHex.version = u"0100030a";
    lowerHex.key = u"deadBEEF";

    return {
        {"ShortestBodyWithEmptyName", shortest, true, u""},
        {"TwentyEightUnitsAreTooFew", shortest.substr(0, 28), false, u""},
        {"NulEndsTheBodyEarly", shortest.substr(0, 28) + u'\0' + u"zzz", false, u""},
        {"VersionAtMinimum", HelloBody(HelloFields{}), true, u"alice"},
        {"VersionOneBelowMinimum", HelloBody({.version = u"010002ff"}), false, u""},
        {"VersionWithoutDigitsReadsZero", HelloBody({.version = u"zzzzzzzz"}), false, u""},
        {"VersionDigitsStopAtOtherUnit", HelloBody({.version = u"2000000g"}), true, u"alice"},
        {"HexDigitsInBothCases", HelloBody(lowerHex), true, u"alice"},
        {"NameOfThirtyOneUnits", HelloBody(longName), true, std::u16string(31, u'n')},
        {"NameLengthAboveLimit", Replace(HelloBody(longName) + u"nn", 24, u'\x21'), false, u""},
        {"SixtyThreeDenyEntries", HelloBody(many), true, u"alice"},
        {"ListCountAboveLimit", Replace(HelloBody(HelloFields{}), 26, u'\x41'), false, u""},
        {"DuplicateAndEmptyEntriesKept", HelloBody(repeated), true, u"alice"},
        {"EntryEndingAtBodyEnd", WithAllowEntryUnits(3), true, u"alice"},
        {"EntryOneUnitPastBodyEnd", WithAllowEntryUnits(4), false, u""},
        {"NameLongerThanBodyWithEmptyLists", Replace(HelloBody(HelloFields{}), 24, CountUnit(20)), true,
         u"alice!"},
        {"NameLongerThanBodyWithAList",
         Replace(Replace(HelloBody(HelloFields{}), 24, CountUnit(20)), 25, CountUnit(1)), false, u""},
        {"TrailingUnitsIgnored", HelloBody(trailing), true, u"alice"},
    };
}

class HelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloTest, ParsesOrRejects) {
    const HelloCase& c = GetParam();
    Player player(7, c.body);
    ASSERT_EQ(player.Name().has_value(), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(*player.Name(), c.expectedName);
    }
    EXPECT_EQ(player.ClientSocket(), 7u);
    EXPECT_FALSE(player.HasPeer());
}

INSTANTIATE_TEST_SUITE_P(Layout, HelloTest, ::testing::ValuesIn(HelloCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HelloTest, FieldsAndListsAreStored) {
    HelloFields f;
    f.key = u"0000ABCD";
    f.allow = {u"bob", u"carol"};
    f.deny = {u"mallory"};
    Player player(3, HelloBody(f));
    ASSERT_TRUE(player.Name());
    EXPECT_EQ(player.MatchKey(), 0xabcdu);
    EXPECT_EQ(player.Version(), 0x01000300u);
    EXPECT_TRUE(player.HasAllowList());
    EXPECT_TRUE(player.AllowsName(u"carol"));
    EXPECT_FALSE(player.AllowsName(u"Carol"));
    EXPECT_TRUE(player.DeniesName(u"mallory"));
    EXPECT_FALSE(player.DeniesName(u"bob"));
}

TEST(HelloTest, OnlyTheLowTwoFlagBitsCount) {
    struct {
        int carried;
        bool noWait;
        bool attachable;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
    for (auto c : cases) {
        HelloFields f;
        f.flags = c.carried;
        Player player(1, HelloBody(f));
        SCOPED_TRACE(c.carried);
        ASSERT_TRUE(player.Name());
        EXPECT_EQ(player.IsNoWait(), c.noWait);
        EXPECT_EQ(player.IsAttachable(), c.attachable);
    }
}

TEST(HexFieldTest, ReadsLikeTheCLibrary) {
    struct {
        std::u16string field;
        std::uint32_t value;
    } cases[] = {
        {u"01000300", 0x01000300}, {u"ffffffff", 0xffffffff}, {u"  00001f", 0x1f},
        {u"0x00abcd", 0xabcd},     {u"0X00ABCD", 0xabcd},     {u"+0000010", 0x10},
        {u"-0000001", 0xffffffff}, {u"12g45678", 0x12},       {u"0xzzzzzz", 0},
        {u"zzzzzzzz", 0},
    };
    for (const auto& c : cases) {
        std::u16string body = c.field + u"!";
        EXPECT_EQ(Player::ReadHexField(body, 0, body.size()), c.value);
    }
    // A field that does not end before the body's end is not read at all.
    EXPECT_EQ(Player::ReadHexField(u"01000300", 0, 8), 0u);
}

TEST(HexFieldTest, DecodeCountLimits) {
    EXPECT_EQ(Player::DecodeCount(u'\x01', 32), 0);
    EXPECT_EQ(Player::DecodeCount(u'\x20', 32), 31);
    EXPECT_EQ(Player::DecodeCount(u'\x21', 32), -1);
    EXPECT_EQ(Player::DecodeCount(u'\0', 0), -1);
    EXPECT_EQ(Player::DecodeCount(u'\xffff', 0), 0xfffe);
}

TEST(CompatibilityTest, KeysListsAndCase) {
    struct {
        const char* what;
        HelloFields a, b;
        bool compatible;
    } cases[] = {
        {"same key, no lists", {.name = u"a"}, {.name = u"b"}, true},
        {"different keys",
         {.name = u"a", .allow = {u"b"}},
         {.key = u"0000abce", .name = u"b", .allow = {u"a"}},
         false},
        {"a denies b", {.name = u"a", .deny = {u"b"}}, {.name = u"b"}, false},
        {"b denies a", {.name = u"a"}, {.name = u"b", .deny = {u"a"}}, false},
        {"allowed and denied", {.name = u"a", .allow = {u"b"}, .deny = {u"b"}}, {.name = u"b"}, false},
        {"allow list names b", {.name = u"a", .allow = {u"b"}}, {.name = u"b"}, true},
        {"allow list misses b", {.name = u"a", .allow = {u"c"}}, {.name = u"b"}, false},
        {"case matters", {.name = u"a", .allow = {u"B"}}, {.name = u"b"}, false},
    };
    for (const auto& c : cases) {
        Player a(1, HelloBody(c.a)), b(2, HelloBody(c.b));
        ASSERT_TRUE(a.Name() && b.Name()) << c.what;
        EXPECT_EQ(a.IsCompatible(b), c.compatible) << c.what;
        EXPECT_EQ(b.IsCompatible(a), c.compatible) << c.what;
    }
}

}  // namespace
