#include "config/checked_settings.h"

#include "config/port_list.h"
#include "platform/profile.h"
#include "token/address_token.h"

namespace {

constexpr std::size_t kMaxCountDigits = 9;

std::u16string Name(std::u16string_view section, std::u16string_view key) {
    return std::u16string(section) + u"/" + std::u16string(key);
}

std::u16string Quoted(std::u16string_view value) {
    std::u16string quoted(1, u'"');
    quoted.append(value);
    quoted.push_back(u'"');
    return quoted;
}

}  // namespace

std::u16string DecimalText(std::size_t number) {
    std::string digits = std::to_string(number);
    return std::u16string(digits.begin(), digits.end());
}

std::u16string CheckedSettings::Read(std::u16string_view section, std::u16string_view key) {
    return ProfileReadString(path, section, key, kTextBufferChars);
}

void CheckedSettings::InForce(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    report.inForce.push_back(Name(section, key) + u"=" + std::u16string(value));
}

void CheckedSettings::Problem(std::u16string_view section, std::u16string_view key, std::u16string_view text) {
    report.problems.push_back(Name(section, key) + u": " + std::u16string(text));
}

std::u16string CheckedSettings::Text(std::u16string_view section, std::u16string_view key) {
    std::u16string value = Read(section, key);
    InForce(section, key, value);
    return value;
}

bool CheckedSettings::Truth(std::u16string_view section, std::u16string_view key) {
    std::u16string value = Read(section, key);
    bool isTrue = value == u"1" || value == u"True" || value == u"true";
    bool isFalse = value.empty() || value == u"0" || value == u"False" || value == u"false";
    if (!isTrue && !isFalse)
        Problem(section, key, Quoted(value) + u" is neither 1, True or true (on) nor 0, False or false (off); "
                                              u"off is used");
    InForce(section, key, isTrue ? u"true" : u"false");
    return isTrue;
}

std::size_t CheckedSettings::Count(std::u16string_view section, std::u16string_view key,
                                   std::size_t defaultNumber) {
    std::u16string value = Read(section, key);
    std::size_t number = 0;
    bool wellFormed = !value.empty() && value.size() <= kMaxCountDigits;
    for (char16_t unit : value) {
        if (unit < u'0' || unit > u'9')
            wellFormed = false;
        else
            number = number * 10 + (unit - u'0');
    }
    if (!wellFormed || number == 0) {
        if (!value.empty())
            Problem(section, key,
                    Quoted(value) + u" is not a whole number from 1 to 999999999; the default " +
                        DecimalText(defaultNumber) + u" is used instead");
        InForce(section, key, DecimalText(defaultNumber) + u" (default)");
        return defaultNumber;
    }
    InForce(section, key, DecimalText(number));
    return number;
}

std::vector<std::uint16_t> CheckedSettings::Ports() {
    std::vector<std::u16string> pieces;
    std::vector<std::uint16_t> ports = ParsePortList(Read(u"Connect", u"Port"), pieces);
    for (const std::u16string& problem : pieces)
        report.problems.push_back(problem);
    std::u16string list;
    for (std::uint16_t port : ports) {
        if (!list.empty())
            list.push_back(u',');
        list.append(DecimalText(port));
    }
    InForce(u"Connect", u"Port", list.empty() ? u"(no port)" : list);
    return ports;
}

bool CheckedSettings::TokenKey(std::uint8_t key[16]) {
    std::u16string value = Read(u"Connect", u"TokenKey");
    if (TokenKeyFromSetting(value, key)) {
        InForce(u"Connect", u"TokenKey", u"(set)");
        return true;
    }
    // The value is not repeated: a near miss of the real key is almost the key.
    if (!value.empty())
        Problem(u"Connect", u"TokenKey",
                u"a value of " + DecimalText(value.size()) +
                    u" characters is not 11 ASCII letters; the built-in key is used instead");
    InForce(u"Connect", u"TokenKey", u"(built-in key)");
    return false;
}
