// The token's pieces: base-94 groups, the plaintext block, the key, the token's shape and the display text.

#include "token/address_token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace {

// The address in network byte order, from its dotted text.
std::uint32_t Ipv4(const char* dotted) {
    std::uint8_t octets[4] = {};
    std::sscanf(dotted, "%hhu.%hhu.%hhu.%hhu", &octets[0], &octets[1], &octets[2], &octets[3]);
    std::uint32_t ipv4;
    std::memcpy(&ipv4, octets, 4);
    return ipv4;
}

std::u16string Encode(std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> block(bytes);
    std::u16string text;
    EncodeBase94(block.data(), static_cast<int>(block.size()), text);
    return text;
}

std::u16string BuiltInToken(const char* dotted, std::uint16_t port) {
    std::uint8_t key[16];
    AssembleBuiltInTokenKey(key);
    std::u16string token;
    EXPECT_TRUE(MakeTokenText(Ipv4(dotted), port, key, token));
    return token;
}

TEST(Base94Test, GroupsOfFourBecomeFiveCharacters) {
    EXPECT_EQ(Encode({0x00, 0x5E, 0xBC, 0xFF}), u"!!!d2");
    EXPECT_EQ(Encode({0x05, 0x63, 0xC1, 0x7F}), u"&&&B1");
    EXPECT_EQ(Encode({0x00, 0x5E, 0xBC, 0xFF, 0x05, 0x63, 0xC1, 0x7F}), u"!!!d2&&&B1");
    EXPECT_EQ(Encode({0x00, 0x5E, 0xBC, 0xFF, 0x01, 0x02, 0x03}), u"!!!d2");
    EXPECT_EQ(Encode({0x01, 0x02, 0x03}), u"");
    std::u16string appended = u"qz4:";
    std::uint8_t group[4] = {0, 0, 0, 0};
    EncodeBase94(group, 4, appended);
    EXPECT_EQ(appended, u"qz4:!!!!!");
}

TEST(AddressTokenTest, DisplayTextDoublesEveryAmpersand) {
    EXPECT_EQ(DoubleAmpersands(u"&&&B1"), u"&&&&&&B1");
    EXPECT_EQ(DoubleAmpersands(u"qz4:a&b"), u"qz4:a&&b");
    EXPECT_EQ(DoubleAmpersands(u"qz4:plain"), u"qz4:plain");
    EXPECT_EQ(DoubleAmpersands(u"&"), u"&&");
}

TEST(AddressTokenTest, PlaintextBlockHoldsAddressAndPort) {
    std::uint8_t block[16];
    FillPlaintextBlock(Ipv4("192.168.0.1"), 15312, block);
    const std::uint8_t expected[16] = {0xC0, 0xA8, 0x00, 0x01, 0x3B, 0xD0};
    EXPECT_EQ(std::memcmp(block, expected, 16), 0);
}

TEST(AddressTokenTest, BuiltInKeyIsElevenLettersThenZeros) {
    std::uint8_t key[16];
    std::memset(key, 0xff, sizeof key);
    AssembleBuiltInTokenKey(key);
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(std::isalpha(key[i])) << i;
    for (int i = 11; i < 16; ++i)
        EXPECT_EQ(key[i], 0) << i;
}

TEST(AddressTokenTest, KeySettingMustBeElevenAsciiLetters) {
    struct {
        std::u16string setting;
        bool taken;
    } cases[] = {{u"AbcdefGhijk", true},  {u"Abcdefghij", false},       {u"Abcdefghijkl", false},
                 {u"Abcdefghij1", false}, {u"Abcdefghij\u00e9", false}, {u"", false}};
    for (const auto& c : cases) {
        std::uint8_t key[16];
        std::memset(key, 0xee, sizeof key);
        EXPECT_EQ(TokenKeyFromSetting(c.setting, key), c.taken);
        if (c.taken) {
            EXPECT_EQ(std::memcmp(key, "AbcdefGhijk\0\0\0\0\0", 16), 0);
        } else {
            EXPECT_EQ(key[0], 0xee);
        }
    }
}

TEST(AddressTokenTest, TokenShapeAndDeterminism) {
    const char* addresses[] = {"127.0.0.1", "10.0.0.7", "192.168.0.1", "255.255.255.255", "0.0.0.0"};
    std::uint16_t ports[] = {15312, 80, 1, 65535};
    std::set<std::u16string> seen;
    for (const char* address : addresses) {
        for (std::uint16_t port : ports) {
            std::u16string token = BuiltInToken(address, port);
            ASSERT_EQ(token.size(), 24u);
            EXPECT_EQ(token.substr(0, 4), u"qz4:");
            for (std::size_t i = 4; i < 24; ++i) {
                EXPECT_GE(token[i], u'!');
                EXPECT_LE(token[i], (i - 4) % 5 == 4 ? u'q' : u'~');
            }
            EXPECT_EQ(BuiltInToken(address, port), token);
            seen.insert(token);
        }
    }
    EXPECT_EQ(seen.size(), std::size(addresses) * std::size(ports));
}

}  // namespace
