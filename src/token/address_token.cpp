/*
 * Builds the address token. The IPv4 address and port are laid into a 16-byte block and encrypted
 * as one AES block under an 11-letter key, taken from the setting or built in. The 16 ciphertext
 * bytes are then written as 20 printable characters after "qz4:".
 */
#include "token/address_token.h"

#include <cstring>

#include "token/aes128.h"

namespace {

constexpr int kRadix = 94;
constexpr char16_t kFirstCharacter = u'!';

bool IsAsciiLetter(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

}  // namespace

void EncodeBase94(const std::uint8_t* block, int length, std::u16string& text) {
    // Each byte splits into byte % 94 and byte / 94, which is 0 to 2; the four high parts form one
    // base-3 digit of at most 80. For byte 200, 12 gives '-' and the high part is 2.
    for (int group = 0; group + 4 <= length; group += 4) {
        int high = 0;
        for (int j = 0; j < 4; ++j) {
            std::uint8_t byte = block[group + j];
            text.push_back(static_cast<char16_t>(kFirstCharacter + byte % kRadix));
            high = high * 3 + byte / kRadix;
        }
        text.push_back(static_cast<char16_t>(kFirstCharacter + high));
    }
}

void FillPlaintextBlock(std::uint32_t ipv4, std::uint16_t port, std::uint8_t block[16]) {
    std::memset(block, 0, 16);
    // ipv4 is already in network byte order, so copying its memory puts the octets in written
    // order.
    std::memcpy(block, &ipv4, 4);
    block[4] = static_cast<std::uint8_t>(port >> 8);
    block[5] = static_cast<std::uint8_t>(port & 0xff);
}

void AssembleBuiltInTokenKey(std::uint8_t key[16]) {
    // Kept out of the binary's string table on purpose: a stored constant would hand the key to anyone
    // running strings on the program.
    std::memset(key, 0, 16);
    key[0] = 'H';
    key[1] = 'o';
    key[2] = 'v';
    key[3] = 'e';
    key[4] = 'w';
    key[5] = 'i';
    key[6] = 'n';
    key[7] = 'd';
    key[8] = 'f';
    key[9] = 'e';
    key[10] = 'l';
}

bool TokenKeyFromSetting(std::u16string_view setting, std::uint8_t key[16]) {
    if (setting.size() != kTokenKeyLetters)
        return false;
    for (char16_t unit : setting) {
        if (!IsAsciiLetter(unit))
            return false;
    }
    // Bytes 11 to 15 stay zero, as in the built-in key.
    std::memset(key, 0, 16);
    for (std::size_t i = 0; i < kTokenKeyLetters; ++i)
        key[i] = static_cast<std::uint8_t>(setting[i]);
    return true;
}

bool MakeTokenText(std::uint32_t ipv4, std::uint16_t port, const std::uint8_t key[16],
                   std::u16string& token) {
    std::uint8_t plaintext[16];
    FillPlaintextBlock(ipv4, port, plaintext);
    AesContext context;
    AesExpandKey128(key, &context);
    std::uint8_t ciphertext[16] = {};
    // AesExpandKey128 sets the round marker to 160, so this check passes for this context.
    if (AesEncryptBlock(plaintext, ciphertext, &context) != 0)
        return false;
    token = u"qz4:";
    EncodeBase94(ciphertext, 16, token);
    return true;
}

std::u16string DoubleAmpersands(std::u16string_view text) {
    std::u16string shown(text);
    // After an insert at position at, the original '&' sits at at + 1. The next search therefore
    // starts at at + 2 and never finds the '&' just doubled.
    for (std::size_t at = shown.find(u'&'); at != std::u16string::npos; at = shown.find(u'&', at + 2)) {
        shown.insert(at, 1, u'&');
    }
    return shown;
}
