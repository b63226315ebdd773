// The version file's body: any bytes up to the read size are compared or reported, nothing else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/version_check.h"
#include "platform/posix/front_end_table.h"

namespace {

void Silent(std::u16string_view, std::u16string_view) {}
void NoPanel(int, std::u16string_view) {}
bool NoClipboard(const std::string&) {
    return false;
}
void NoWindow() {}
void NoNote(std::u16string_view, NoteLevel) {}
const FrontEndTable kSilent = {&Silent, &NoPanel, &NoClipboard, &NoWindow, &NoNote};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InstallFrontEnd(&kSilent);
    if (size >= 260)
        return 0;  // the fetch never hands out a longer body
    VersionFileAllowsServing(std::string(reinterpret_cast<const char*>(data), size),
                             u"https://home.example/");
    return 0;
}
