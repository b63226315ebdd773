// Reading an ini file of any content, and writing into it: a write must read back and leave the file
// readable.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/profile.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Relative: the fuzz runner works in a temporary directory of its own.
    static const std::string path = "kestrelmoor-fuzz-" + std::to_string(::getpid()) + ".ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    std::u16string file = FromNarrow(path);
    for (const char16_t* key : {u"Address", u"Port", u"IsShowIP"}) {
        if (ProfileReadString(file, u"Connect", key, 6).size() > 5)
            __builtin_trap();
        ProfileReadString(file, u"connect", key, 260);
    }
    ProfileReadString(file, u"General", u"Logging", 6);
    if (ProfileWriteString(file, u"Connect", u"Port", u"15312") &&
        ProfileReadString(file, u"Connect", u"Port", 260) != u"15312") {
        __builtin_trap();
    }
    return 0;
}
