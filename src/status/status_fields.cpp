#include "status/status_fields.h"

#include <array>
#include <cstdio>

#include "net/address_text.h"
#include "platform/text.h"

namespace {

constexpr std::array<const char*, SocketServer::kRefusalKinds> kRefusalNames = {"max_clients", "per_address",
                                                                                  "rate", "resources"};

bool IsControl(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7f && unit <= 0x9f);
}

bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f) ||
           (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
           (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1faff) ||
           (c >= 0x20000 && c <= 0x3fffd);
}

std::string TwoDigits(long long number) {
    std::string digits = std::to_string(number);
    return digits.size() < 2 ? "0" + digits : digits;
}

}  // namespace

// Escaped as UTF-16 units, so that a C1 control is as visible as a C0 one; the runs between go to UTF-8
// whole, surrogate pairs included.
std::string JsonString(std::u16string_view text) {
    std::string quoted = "\"";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (unit != u'"' && unit != u'\\' && !IsControl(unit))
            continue;
        quoted += Utf16ToUtf8(text.substr(run, i - run));
        run = i + 1;
        if (unit == u'"' || unit == u'\\') {
            quoted += '\\';
            quoted += static_cast<char>(unit);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            quoted += escape;
        }
    }
    return quoted + Utf16ToUtf8(text.substr(run)) + "\"";
}

std::string PrintableName(std::u16string_view text) {
    std::u16string shown(text);
    for (char16_t& unit : shown) {
        if (IsControl(unit))
            unit = u'?';
    }
    return Utf16ToUtf8(shown);
}

std::string TerminalText(std::string_view utf8) {
    std::u16string text = Utf8ToUtf16(utf8);
    std::string shown;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (!IsControl(unit) || unit == u'\n' || unit == u'\t')
            continue;
        shown += Utf16ToUtf8(std::u16string_view(text).substr(run, i - run));
        run = i + 1;
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
        shown += escape;
    }
    return shown + Utf16ToUtf8(std::u16string_view(text).substr(run));
}

std::size_t DisplayWidth(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        int length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7f >> length);
        for (int k = 1; k < length && i + k < utf8.size(); ++k)
            c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        width += IsWide(c) ? 2 : 1;
        i += static_cast<std::size_t>(length);
    }
    return width;
}

std::string VersionText(std::uint32_t version) {
    return std::to_string(version >> 24) + "." + std::to_string(version >> 16 & 0xff) + "." +
           std::to_string(version >> 8 & 0xff) + "." + std::to_string(version & 0xff);
}

std::string MatchKeyText(std::uint32_t matchKey) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(matchKey));
    return text;
}

std::string Ipv4Text(std::uint32_t ipv4) {
    return Utf16ToUtf8(DottedIpv4(ipv4));
}

std::string UtcText(std::chrono::system_clock::time_point time) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    auto days = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date{days};
    std::chrono::hh_mm_ss clock{seconds - days};
    return std::to_string(static_cast<int>(date.year())) + "-" +
           TwoDigits(static_cast<unsigned>(date.month())) + "-" + TwoDigits(static_cast<unsigned>(date.day())) +
           "T" + TwoDigits(clock.hours().count()) + ":" + TwoDigits(clock.minutes().count()) + ":" +
           TwoDigits(clock.seconds().count()) + "Z";
}

std::string DurationText(std::chrono::seconds duration) {
    long long s = duration.count() < 0 ? 0 : duration.count();
    if (s < 60)
        return std::to_string(s) + "s";
    if (s < 3600)
        return std::to_string(s / 60) + "m " + TwoDigits(s % 60) + "s";
    if (s < 86400)
        return std::to_string(s / 3600) + "h " + TwoDigits(s / 60 % 60) + "m";
    return std::to_string(s / 86400) + "d " + TwoDigits(s / 3600 % 24) + "h";
}

const char* RefusalName(std::size_t reason) {
    return kRefusalNames[reason];
}
