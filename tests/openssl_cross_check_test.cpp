// The cipher and the token against OpenSSL's libcrypto, for random keys and blocks.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>

#include "token/address_token.h"
#include "token/aes128.h"

namespace {

using Block = std::array<std::uint8_t, 16>;

Block EncryptWithOpenSsl(const Block& key, const Block& plaintext) {
    Block out{};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &length, plaintext.data(), 16);
    EVP_CIPHER_CTX_free(context);
    return out;
}

Block Encrypt(const Block& key, const Block& plaintext) {
    AesContext context;
    AesExpandKey128(key.data(), &context);
    Block out{};
    EXPECT_EQ(AesEncryptBlock(plaintext.data(), out.data(), &context), 0);
    return out;
}

TEST(OpenSslCrossCheckTest, RandomBlocksMatchOpenSsl) {
    std::mt19937_64 random(20261213);
    for (int i = 0; i < 4000; ++i) {
        Block key, plaintext;
        for (auto& b : key)
            b = static_cast<std::uint8_t>(random());
        for (auto& b : plaintext)
            b = static_cast<std::uint8_t>(random());
        ASSERT_EQ(Encrypt(key, plaintext), EncryptWithOpenSsl(key, plaintext)) << "pair " << i;
    }
}

TEST(OpenSslCrossCheckTest, TokenIsTheEncryptedBlockInBase94) {
    Block key, plaintext;
    AssembleBuiltInTokenKey(key.data());
    FillPlaintextBlock(::inet_addr("10.0.0.7"), 15312, plaintext.data());
    Block ciphertext = EncryptWithOpenSsl(key, plaintext);
    std::u16string expected = u"qz4:";
    EncodeBase94(ciphertext.data(), 16, expected);
    std::u16string token;
    ASSERT_TRUE(MakeTokenText(::inet_addr("10.0.0.7"), 15312, key.data(), token));
    EXPECT_EQ(token, expected);
}

}  // namespace
