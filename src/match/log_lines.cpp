#include "match/log_lines.h"

namespace {

// One event, one line: a control character in a name would break the line or forge another one.
std::u16string LoggedName(std::u16string_view name) {
    std::u16string logged(name);
    for (char16_t& unit : logged) {
        if (unit < 0x20 || unit == 0x7f)
            unit = u'?';
    }
    return logged;
}

std::u16string Decimal(std::size_t number) {
    std::string digits = std::to_string(number);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

std::u16string ConnectLine(std::u16string_view name, std::size_t count) {
    return u"c : " + LoggedName(name) + u" *" + Decimal(count) + u"\r\n";
}

std::u16string MatchLine(std::u16string_view newcomer, std::u16string_view waiting) {
    return u"m : " + LoggedName(newcomer) + u" - " + LoggedName(waiting) + u"\r\n";
}

std::u16string DisconnectLine(std::u16string_view name, std::size_t count, bool failed) {
    return u"s : " + LoggedName(name) + u" *" + Decimal(count) + (failed ? u" x" : u"") + u"\r\n";
}
