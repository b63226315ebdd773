// UTF-8 decoding of a first message, and the round trip through the encoder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::u16string text = Utf8ToUtf16(bytes);
    if (text.size() > bytes.size())
        __builtin_trap();
    // Whatever was decoded, replacements included, is well-formed and survives re-encoding unchanged.
    if (Utf8ToUtf16(Utf16ToUtf8(text)) != text)
        __builtin_trap();
    return 0;
}
