// AES-128 against the published vectors.

#include "token/aes128.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

using Block = std::array<std::uint8_t, 16>;

Block FromHex(const std::string& hex) {
    Block block{};
    for (std::size_t i = 0; i < 16; ++i)
        block[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return block;
}

Block Encrypt(const Block& key, const Block& plaintext) {
    AesContext context;
    EXPECT_EQ(AesExpandKey128(key.data(), &context), 0);
    EXPECT_EQ(context.roundMarker, 160u);
    Block out{};
    EXPECT_EQ(AesEncryptBlock(plaintext.data(), out.data(), &context), 0);
    return out;
}

TEST(Aes128Test, KnownAnswerVectors) {
    const std::string zero = "00000000000000000000000000000000";
    struct {
        const char* source;
        std::string key, plaintext, ciphertext;
    } vectors[] = {
        {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"GFSbox 0", zero, "f34481ec3cc627bacd5dc3fb08f273e6", "0336763e966d92595a567cc9ce537f5e"},
        {"GFSbox 1", zero, "9798c4640bad75c7c3227db910174e72", "a9a1631bf4996954ebc093957b234589"},
        {"GFSbox 2", zero, "96ab5c2ff612d9dfaae8c31f30c42168", "ff4f8391a6a40ca5b25d23bedd44a597"},
        {"KeySbox 0", "10a58869d74be5a374cf867cfb473859", zero, "6d251e6944b051e04eaa6fb4dbf78465"},
        {"KeySbox 1", "caea65cdbb75e9169ecd22ebe6e54675", zero, "6e29201190152df4ee058139def610bb"},
        {"VarTxt 0", zero, "80000000000000000000000000000000", "3ad78e726c1ec02b7ebfe92b23d9ec34"},
        {"VarTxt 1", zero, "c0000000000000000000000000000000", "aae5939c8efdf2f04e60b9fe7117b2c2"},
        {"VarKey 0", "80000000000000000000000000000000", zero, "0edd33d3c621e546455bd8ba1418bec8"},
        {"VarKey 1", "c0000000000000000000000000000000", zero, "4bc3f883450c113c64ca42e1112a9e87"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Encrypt(FromHex(v.key), FromHex(v.plaintext)), FromHex(v.ciphertext)) << v.source;
    }
}

TEST(Aes128Test, UnkeyedContextIsRefusedAndOutputUntouched) {
    AesContext context;
    std::memset(&context, 0, sizeof context);
    Block in{}, out;
    out.fill(0xa5);
    EXPECT_EQ(AesEncryptBlock(in.data(), out.data(), &context), 1);
    Block untouched;
    untouched.fill(0xa5);
    EXPECT_EQ(out, untouched);

    context.roundMarker = 161;
    EXPECT_EQ(AesEncryptBlock(in.data(), out.data(), &context), 1);
    EXPECT_EQ(out, untouched);
}

}  // namespace
