#pragma once

#include <string>
#include <string_view>

// The panel's static texts take "&" as a mnemonic marker: "&&" shows as "&", a single "&" not at all.
// This is the text as the eye sees it in the Windows panel.
std::u16string PanelTextAsShown(std::u16string_view text);
