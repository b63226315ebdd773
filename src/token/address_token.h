#pragma once
// The address token: "qz4:" and 20 printable characters that carry the server's IPv4 address and port,
// encrypted with AES-128 under the token key.

#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t kTokenKeyLetters = 11;

// Appends five characters from "!" to "~" for every whole group of four bytes; trailing bytes are ignored.
void EncodeBase94(const std::uint8_t* block, int length, std::u16string& text);

// Bytes 0-3 the address's octets (ipv4 is in network byte order), 4-5 the port high byte first, rest zero.
void FillPlaintextBlock(std::uint32_t ipv4, std::uint16_t port, std::uint8_t block[16]);

// The built-in token key, written letter by letter into a zeroed 16-byte buffer.
void AssembleBuiltInTokenKey(std::uint8_t key[16]);

// Takes the key from a setting of exactly 11 ASCII letters; false (key untouched) for anything else.
bool TokenKeyFromSetting(std::u16string_view setting, std::uint8_t key[16]);

// The whole token text; false when the cipher refused to encrypt.
bool MakeTokenText(std::uint32_t ipv4, std::uint16_t port, const std::uint8_t key[16], std::u16string& token);

// A static text control takes "&" as a mnemonic marker; doubling each one makes it show as written.
std::u16string DoubleAmpersands(std::u16string_view text);
