#include "config/metrics_address.h"

#include "config/checked_settings.h"
#include "platform/text.h"

bool ParseMetricsAddress(std::u16string_view text, std::string& host, std::uint16_t& port) {
    std::size_t colon = text.rfind(u':');
    if (colon == std::u16string_view::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
        return false;
    std::uint32_t number = 0;
    for (char16_t unit : text.substr(colon + 1)) {
        if (unit < u'0' || unit > u'9')
            return false;
        number = number * 10 + (unit - u'0');
    }
    if (number == 0 || number > 65535)
        return false;
    host = Utf16ToUtf8(text.substr(0, colon));
    port = static_cast<std::uint16_t>(number);
    return true;
}

bool CheckedSettings::MetricsAddress(std::string& host, std::uint16_t& port) {
    std::u16string value = Read(u"General", u"Metrics");
    if (!value.empty() && ParseMetricsAddress(value, host, port)) {
        InForce(u"General", u"Metrics", value);
        return true;
    }
    if (!value.empty())
        Problem(u"General", u"Metrics",
                u"\"" + value + u"\" is not an address and port such as 127.0.0.1:9312; no metrics are served");
    InForce(u"General", u"Metrics", u"(off)");
    return false;
}
