// The hello body: any run of UTF-16 units must parse or be rejected without reading outside the body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "match/player.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string body(size / 2, u'\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    Player player(1, body);
    if (player.Name()) {
        if (player.Name()->size() > 31 || player.AllowList().size() > 63 || player.DenyList().size() > 63)
            __builtin_trap();
        player.IsCompatible(player);
    }
    return 0;
}
