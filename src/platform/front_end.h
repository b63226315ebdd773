#pragma once
// What the core shows the user: alerts, the status panel's fields and the clipboard.

#include <string>
#include <string_view>

#include "platform/events.h"

struct NativePanel;
using PanelHandle = NativePanel*;

// A modal box with one OK button (on Linux: whatever the front end offers). Its loop keeps dispatching
// socket notifications and posted commands, so handlers can be entered again while it is open.
void ShowAlert(std::u16string_view text, std::u16string_view title = u"Alert");

// How much a note matters: a problem the user must fix (an error: something does not serve as asked, a
// warning: something was ignored or replaced), or plain news. The console gives it to the journal as the
// line's priority; the windows show every note alike.
enum class NoteLevel { kError, kWarning, kInfo };

// A note that something did not work out while the program goes on: shown once, never modal (the Windows
// program writes it to the debugger output, the console to standard error, the GTK window in its title).
void ShowStatusNote(std::u16string_view text, NoteLevel level = NoteLevel::kWarning);

// Sets the text of one of the panel's controls; "&" is a mnemonic marker there, "&&" shows as "&".
void SetPanelText(PanelHandle panel, int controlId, std::u16string_view text);

// Replaces the clipboard's content with the narrow text; false when the clipboard cannot be opened.
bool PlaceTextOnClipboard(WindowHandle owner, const std::string& narrowText);

// Destroys the main window; the event loop ends after it.
void DestroyMainWindow(WindowHandle window);
