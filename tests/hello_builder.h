#pragma once
// Builds hello bodies (and whole first messages) field by field, so a test reads like the layout it checks.

#include <cstdint>
#include <string>
#include <vector>

struct HelloFields {
    std::u16string key = u"0000abcd";
    std::u16string version = u"01000300";
    std::u16string reserved = u"00000000";
    std::u16string name = u"alice";
    std::vector<std::u16string> allow{};
    std::vector<std::u16string> deny{};
    int flags = 0;
    std::u16string tail = u"!";  // keeps short bodies past the minimum length
};

inline char16_t CountUnit(std::size_t count) {
    return static_cast<char16_t>(count + 1);
}

inline std::u16string HelloBody(const HelloFields& f) {
    std::u16string body = f.key + f.version + f.reserved;
    body += CountUnit(f.name.size());
    body += CountUnit(f.allow.size());
    body += CountUnit(f.deny.size());
    body += CountUnit(static_cast<std::size_t>(f.flags));
    body += f.name;
    for (const auto* list : {&f.allow, &f.deny}) {
        for (const std::u16string& entry : *list)
            body += CountUnit(entry.size()) + entry;
    }
    return body + f.tail;
}

#include "platform/text.h"

// The whole first message on the wire: prefix, body, terminator, in UTF-8.
inline std::string FirstMessage(const HelloFields& f) {
    return Utf16ToUtf8(u"\x01x0" + HelloBody(f)) + std::string(1, '\0');
}
