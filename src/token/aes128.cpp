/*
 * Encrypts single AES blocks. GF(2^8) arithmetic builds the S-box at compile time. AesExpandKey128
 * fills the context with 44 round-key words and sets the round marker, and AesEncryptBlock reads
 * that marker to pick the round count before running the rounds on a 16-byte state. A context must
 * be expanded before any block is encrypted with it.
 */
#include "token/aes128.h"

#include <array>

namespace {

// Multiplies by x in GF(2^8): the value shifts left, and when the top bit falls out it is reduced
// with 0x1b, so 0x80 becomes 0x1b.
constexpr std::uint8_t Times2(std::uint8_t value) {
    return static_cast<std::uint8_t>((value << 1) ^ ((value & 0x80) ? 0x1b : 0x00));
}

// Each set bit of b XORs in the matching doubling of a. For example, 0x57 times 0x03 is 0x57 ^
// 0xae = 0xf9.
constexpr std::uint8_t Multiply(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    while (b != 0) {
        if (b & 1)
            product ^= a;
        a = Times2(a);
        b >>= 1;
    }
    return product;
}

constexpr std::uint8_t RotateLeft8(std::uint8_t value, int shift) {
    return static_cast<std::uint8_t>((value << shift) | (value >> (8 - shift)));
}

// The S-box, derived as the standard defines it: the multiplicative inverse in GF(2^8) (x^254, which
// maps 0 to 0) followed by the affine transformation.
constexpr std::array<std::uint8_t, 256> MakeSBox() {
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inverse = 1, square = static_cast<std::uint8_t>(x);
        // Square-and-multiply over the bits of 254 gives x^254, which is the inverse of any
        // nonzero x.
        for (int exponent = 254; exponent != 0; exponent >>= 1) {
            if (exponent & 1)
                inverse = Multiply(inverse, square);
            square = Multiply(square, square);
        }
        box[x] = static_cast<std::uint8_t>(inverse ^ RotateLeft8(inverse, 1) ^ RotateLeft8(inverse, 2) ^
                                           RotateLeft8(inverse, 3) ^ RotateLeft8(inverse, 4) ^ 0x63);
    }
    return box;
}

constexpr std::array<std::uint8_t, 256> kSBox = MakeSBox();
static_assert(kSBox[0x00] == 0x63 && kSBox[0x53] == 0xed && kSBox[0xff] == 0x16);

constexpr std::uint8_t kRoundConstants[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

std::uint32_t SubWord(std::uint32_t word) {
    return static_cast<std::uint32_t>(kSBox[word >> 24]) << 24 |
           static_cast<std::uint32_t>(kSBox[(word >> 16) & 0xff]) << 16 |
           static_cast<std::uint32_t>(kSBox[(word >> 8) & 0xff]) << 8 | kSBox[word & 0xff];
}

std::uint32_t RotWord(std::uint32_t word) {
    return (word << 8) | (word >> 24);
}

// The state is kept as 16 bytes in the standard's order: byte r + 4c is row r of column c.
void AddRoundKey(std::uint8_t state[16], const std::uint32_t* words) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r)
            state[4 * c + r] ^= static_cast<std::uint8_t>(words[c] >> (24 - 8 * r));
    }
}

// Row r is rotated left by r columns, so row 1 of column 0 takes row 1 of column 1. The S-box acts
// on each byte alone, so doing it during the shift gives the same result.
void SubBytesShiftRows(std::uint8_t state[16]) {
    std::uint8_t shifted[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r)
            shifted[4 * c + r] = kSBox[state[4 * ((c + r) % 4) + r]];
    }
    for (int i = 0; i < 16; ++i)
        state[i] = shifted[i];
}

void MixColumns(std::uint8_t state[16]) {
    for (int c = 0; c < 4; ++c) {
        std::uint8_t* column = state + 4 * c;
        std::uint8_t a0 = column[0], a1 = column[1], a2 = column[2], a3 = column[3];
        // Each output byte uses the coefficients 2, 3, 1, 1, rotated by row; multiplying by 3 is
        // written as Times2(a) ^ a.
        column[0] = static_cast<std::uint8_t>(Times2(a0) ^ Times2(a1) ^ a1 ^ a2 ^ a3);
        column[1] = static_cast<std::uint8_t>(a0 ^ Times2(a1) ^ Times2(a2) ^ a2 ^ a3);
        column[2] = static_cast<std::uint8_t>(a0 ^ a1 ^ Times2(a2) ^ Times2(a3) ^ a3);
        column[3] = static_cast<std::uint8_t>(Times2(a0) ^ a0 ^ a1 ^ a2 ^ Times2(a3));
    }
}

}  // namespace

int AesExpandKey128(const std::uint8_t key[16], AesContext* context) {
    std::uint32_t* words = context->roundKeys;
    for (int i = 0; i < 4; ++i) {
        // Key bytes go into each word high byte first, matching AddRoundKey, which takes row 0
        // from the top byte.
        words[i] = static_cast<std::uint32_t>(key[4 * i]) << 24 |
                   static_cast<std::uint32_t>(key[4 * i + 1]) << 16 |
                   static_cast<std::uint32_t>(key[4 * i + 2]) << 8 | key[4 * i + 3];
    }
    for (int i = 4; i < 44; ++i) {
        std::uint32_t temp = words[i - 1];
        // Every fourth word starts a new round key and mixes in RotWord, SubWord and the round
        // constant in its top byte. The 44 words make the 11 round keys of 10 rounds.
        if (i % 4 == 0)
            temp = SubWord(RotWord(temp)) ^ static_cast<std::uint32_t>(kRoundConstants[i / 4 - 1]) << 24;
        words[i] = words[i - 4] ^ temp;
    }
    context->roundMarker = 160;
    return 0;
}

int AesEncryptBlock(const std::uint8_t input[16], std::uint8_t output[16], const AesContext* context) {
    std::uint32_t marker = context->roundMarker;
    if (marker != 160 && marker != 192 && marker != 224)
        return 1;
    // Markers 160, 192 and 224 give 10, 12 and 14 rounds.
    int rounds = static_cast<int>(marker / 16);

    // The work is done on a copy and output is written only at the end, so input and output may be
    // the same buffer.
    std::uint8_t state[16];
    for (int i = 0; i < 16; ++i)
        state[i] = input[i];
    AddRoundKey(state, context->roundKeys);
    // Rounds 1 to rounds - 1 are full rounds. The last round skips MixColumns and uses the round
    // key at word 4 * rounds.
    for (int round = 1; round < rounds; ++round) {
        SubBytesShiftRows(state);
        MixColumns(state);
        AddRoundKey(state, context->roundKeys + 4 * round);
    }
    SubBytesShiftRows(state);
    AddRoundKey(state, context->roundKeys + 4 * rounds);
    for (int i = 0; i < 16; ++i)
        output[i] = state[i];
    return 0;
}
