#include "ui/panel_text.h"

std::u16string PanelTextAsShown(std::u16string_view text) {
    std::u16string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&')
                shown.push_back(u'&');
            ++i;
            if (i < text.size() && text[i] != u'&')
                shown.push_back(text[i]);
            continue;
        }
        shown.push_back(text[i]);
    }
    return shown;
}
