// The Linux desktop window: what the Windows window gives, in GTK 3. The epoll loop's descriptor is a
// source of the GLib main context, so socket events and posted commands keep being handled while a modal
// message box runs its own loop, as they are under a Windows message box.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "app/command_ids.h"
#include "app/version.h"
#include "platform/posix/journal_stream.h"
#include "platform/text.h"
#include "ui/linux_front_end.h"
#include "ui/panel_text.h"
#include "ui/process_signals.h"

namespace {

// Dialog units of the Windows panel (a 9-point font) in pixels.
constexpr double kUnitToPixel = 1.5;

struct Window {
    EventLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* host = nullptr;
    GtkWidget* address = nullptr;
    GtkWidget* count = nullptr;
};

Window mainWindow;

std::string Utf8(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

// "&X" marks a Windows mnemonic; GTK writes it "_X".
std::string MenuLabel(const char* windowsText) {
    std::string label;
    for (const char* c = windowsText; *c != '\0'; ++c)
        label += *c == '&' ? '_' : *c;
    return label;
}

gboolean DispatchLoop(gint, GIOCondition, gpointer) {
    mainWindow.loop->DispatchReady(0);
    return G_SOURCE_CONTINUE;
}

void PostCommand(int command) {
    mainWindow.loop->Post(command);
}

GtkWidget* AddItem(GtkWidget* menu, const char* text, const char* shortcut, int command, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(MenuLabel(text).c_str());
    if (shortcut != nullptr) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(shortcut, &key, &modifiers);
        // Shown at the right like the Windows menu's shortcut text; only Ctrl+W and Ctrl+C are accelerators.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, modifiers);
    }
    gtk_widget_set_sensitive(item, enabled);
    g_signal_connect_swapped(item, "activate",
                             G_CALLBACK(+[](gpointer id, GtkMenuItem*) { PostCommand(GPOINTER_TO_INT(id)); }),
                             GINT_TO_POINTER(command));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

GtkWidget* AddMenu(GtkWidget* bar, const char* text) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(MenuLabel(text).c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

GtkWidget* MenuBar() {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* file = AddMenu(bar, "ファイル(&F)");
    AddItem(file, "終了(&X)", "<Control>w", IDM_EXIT, true);
    GtkWidget* edit = AddMenu(bar, "編集(&E)");
    AddItem(edit, "元に戻す(&U)", "<Control>z", IDM_UNDO, false);
    gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_separator_menu_item_new());
    AddItem(edit, "切り取り(&T)", "<Control>x", IDM_CUT, false);
    AddItem(edit, "コピー(&C)", "<Control>c", IDM_COPY, true);
    AddItem(edit, "貼り付け(&P)", "<Control>v", IDM_PASTE, false);
    AddItem(edit, "削除(&D)", "Delete", IDM_DELETE, false);
    GtkWidget* help = AddMenu(bar, "ヘルプ(&H)");
    AddItem(help, "バージョン情報(&A)", nullptr, IDM_ABOUT, true);
    return bar;
}

void Place(GtkWidget* fixed, GtkWidget* widget, int x, int y, int width, int height) {
    gtk_widget_set_size_request(widget, static_cast<int>(width * kUnitToPixel),
                                static_cast<int>(height * kUnitToPixel));
    gtk_fixed_put(GTK_FIXED(fixed), widget, static_cast<int>(x * kUnitToPixel),
                  static_cast<int>(y * kUnitToPixel));
}

// A centred value field with a sunken edge; returns its label.
GtkWidget* ValueField(GtkWidget* fixed, int x, int y, int width, int height) {
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label), 0.5f);
    gtk_container_add(GTK_CONTAINER(frame), label);
    Place(fixed, frame, x, y, width, height);
    return label;
}

GtkWidget* Caption(GtkWidget* fixed, const char* text, int x, int y, int width, int height) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    Place(fixed, label, x, y, width, height);
    return label;
}

GtkWidget* Panel() {
    GtkWidget* fixed = gtk_fixed_new();
    Caption(fixed, "待ち受けアドレス:", 5, 5, 136, 10);
    mainWindow.host = ValueField(fixed, 5, 15, 136, 14);
    mainWindow.address = ValueField(fixed, 5, 31, 136, 14);
    Caption(fixed, "接続数:", 145, 5, 35, 10);
    mainWindow.count = ValueField(fixed, 145, 15, 35, 14);
    GtkWidget* copy = gtk_button_new_with_label("コピー");
    g_signal_connect(copy, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { PostCommand(IDM_COPY); }),
                     nullptr);
    Place(fixed, copy, 145, 31, 35, 14);
    return fixed;
}

// Exit ends the program from inside an alert too, as on Windows, where the quit message ends every message
// box: the box goes with the window, and once the window is gone no further box opens.
void ShowAlertBox(std::u16string_view text, std::u16string_view title) {
    if (mainWindow.window == nullptr)
        return;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(mainWindow.window), GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s", Utf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(box), Utf8(title).c_str());
    gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
    // Held until the end here: when the window is destroyed while the box runs, the box is destroyed with it.
    g_object_ref(box);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    g_object_unref(box);
}

// A handler may still set a field after the window is gone (Exit came during an alert it showed).
void SetField(int controlId, std::u16string_view text) {
    GtkWidget* label = controlId == IDC_HOST_NAME ? mainWindow.host
                       : controlId == IDC_ADDRESS ? mainWindow.address
                                                  : mainWindow.count;
    if (label != nullptr)
        gtk_label_set_text(GTK_LABEL(label), Utf8(PanelTextAsShown(text)).c_str());
}

// The window has no status bar; the title carries the note beside the program's name. Standard error has
// every note, for the one who started the program from a terminal or a desktop session's journal.
void ShowNoteInTitle(std::u16string_view text, NoteLevel level) {
    std::fprintf(
        stderr, "%s%s\n",
        JournalPrefix(level == NoteLevel::kInfo ? JournalPriority::kInfo : JournalPriority::kWarning).c_str(),
        Utf8(text).c_str());
    std::fflush(stderr);
    if (mainWindow.window != nullptr)
        gtk_window_set_title(GTK_WINDOW(mainWindow.window),
                             (Utf8(kWindowTitle) + " - " + Utf8(text)).c_str());
}

bool PlaceOnClipboard(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return true;
}

void DestroyWindow() {
    if (mainWindow.window != nullptr)
        gtk_widget_destroy(mainWindow.window);
}

// Accelerator handlers as their closure calls them: the accel group's arguments, then the closure's data.
// The result tells GTK that the key was handled.
gboolean OnExitKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
    PostCommand(IDM_EXIT);
    return TRUE;
}

gboolean OnCopyKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
    PostCommand(IDM_COPY);
    return TRUE;
}

bool OpenWindow(EventLoop& loop) {
    mainWindow.loop = &loop;
    if (!WatchProcessSignals(loop))
        return false;
    // The source may run again inside its own dispatch: a message box opened by a handler runs a nested loop
    // that must keep serving the sockets.
    guint source = g_unix_fd_add(loop.Descriptor(), G_IO_IN, &DispatchLoop, nullptr);
    g_source_set_can_recurse(g_main_context_find_source_by_id(nullptr, source), TRUE);

    // The Windows panel's 9-point type, so that a whole token fits its field.
    GtkCssProvider* style = gtk_css_provider_new();
    gtk_css_provider_load_from_data(style,
                                    "window, label, button, menubar, menuitem { font-size: 9pt; }"
                                    "button { padding: 0 4px; min-height: 0; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(style),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(style);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    mainWindow.window = window;
    gtk_window_set_title(GTK_WINDOW(window), Utf8(kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 330, 130);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), 30, 30);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         mainWindow.window = nullptr;
                         mainWindow.host = nullptr;
                         mainWindow.address = nullptr;
                         mainWindow.count = nullptr;
                         mainWindow.loop->Quit();
                         // Exit may come before the main loop runs (a signal during start-up).
                         if (gtk_main_level() > 0)
                             gtk_main_quit();
                     }),
                     nullptr);
    // The close box ends the program like File > Exit.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         PostCommand(IDM_EXIT);
                         return TRUE;
                     }),
                     nullptr);

    // Ctrl+W and Ctrl+C work whichever widget has the focus.
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
    gtk_accel_group_connect(accelerators, GDK_KEY_w, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(&OnExitKey), nullptr, nullptr));
    gtk_accel_group_connect(accelerators, GDK_KEY_c, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(&OnCopyKey), nullptr, nullptr));

    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(layout), MenuBar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(layout), Panel(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), layout);
    gtk_widget_show_all(window);
    return true;
}

PanelHandle WindowPanel() {
    return reinterpret_cast<PanelHandle>(mainWindow.count);
}

void RunWindow(EventLoop& loop) {
    // Whatever was posted while the window was being built is handled once the loop runs.
    loop.DispatchReady(0);
    if (!loop.IsQuitting())
        gtk_main();
}

const FrontEndTable kGtkTable = {&ShowAlertBox, &SetField, &PlaceOnClipboard, &DestroyWindow,
                                 &ShowNoteInTitle};

}  // namespace

const LinuxFrontEnd kGtkFrontEnd = {&kGtkTable, &OpenWindow, &WindowPanel, &RunWindow};

const LinuxFrontEnd* ChooseFrontEnd() {
    bool display = g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr;
    if (display && gtk_init_check(nullptr, nullptr))
        return &kGtkFrontEnd;
    return &kConsoleFrontEnd;
}
