#include "platform/front_end.h"
#include "platform/posix/front_end_table.h"

namespace {

const FrontEndTable* installed = nullptr;

}  // namespace

void InstallFrontEnd(const FrontEndTable* table) {
    installed = table;
}

void ShowAlert(std::u16string_view text, std::u16string_view title) {
    installed->showAlert(text, title);
}

void ShowStatusNote(std::u16string_view text, NoteLevel level) {
    installed->showStatusNote(text, level);
}

void SetPanelText(PanelHandle panel, int controlId, std::u16string_view text) {
    if (panel != nullptr)
        installed->setPanelText(controlId, text);
}

bool PlaceTextOnClipboard(WindowHandle, const std::string& narrowText) {
    return installed->placeTextOnClipboard(narrowText);
}

void DestroyMainWindow(WindowHandle) {
    installed->destroyMainWindow();
}
