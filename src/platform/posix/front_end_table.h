#pragma once
// The Linux front ends (console, GTK) each fill this table; the program entry installs one at start, and
// the platform calls of front_end.h forward to it.

#include <string>
#include <string_view>

#include "platform/front_end.h"

struct FrontEndTable {
    void (*showAlert)(std::u16string_view text, std::u16string_view title);
    void (*setPanelText)(int controlId, std::u16string_view text);
    bool (*placeTextOnClipboard)(const std::string& narrowText);
    void (*destroyMainWindow)();
    void (*showStatusNote)(std::u16string_view text, NoteLevel level);
};

void InstallFrontEnd(const FrontEndTable* table);
