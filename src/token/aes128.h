#pragma once
// AES block encryption (FIPS-197), encryption direction only, one block per call.

#include <cstdint>

struct AesContext {
    std::uint32_t roundKeys[60];
    // 16 times the number of rounds; 160 once a 128-bit key is expanded. Anything but 160, 192 or 224
    // means the context holds no key.
    std::uint32_t roundMarker;
};

// Expands a 16-byte key into the context. Always returns 0.
int AesExpandKey128(const std::uint8_t key[16], AesContext* context);

// Encrypts one block. Returns 1 and leaves the output untouched when the context holds no key, else 0.
int AesEncryptBlock(const std::uint8_t input[16], std::uint8_t output[16], const AesContext* context);
