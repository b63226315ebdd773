#include "config/version_check.h"

#include <cstring>
#include <string>

#include "app/application.h"
#include "app/version.h"
#include "config/build_urls.h"
#include "platform/front_end.h"
#include "platform/http_fetch.h"

namespace {

constexpr std::size_t kReadBytes = 260;

// The body as UTF-16LE units in a zero-filled buffer of 260 units, as the Windows program reads it, so
// that a short body always leaves a terminating zero unit behind it.
std::u16string UnitsUpToZero(const std::string& body, std::size_t firstUnit) {
    unsigned char bytes[2 * kReadBytes] = {};
    std::memcpy(bytes, body.data(), std::min(body.size(), kReadBytes));
    std::u16string text;
    for (std::size_t unit = firstUnit; unit < kReadBytes; ++unit) {
        char16_t value = static_cast<char16_t>(bytes[2 * unit] | bytes[2 * unit + 1] << 8);
        if (value == 0)
            break;
        text.push_back(value);
    }
    return text;
}

}  // namespace

bool CheckPublishedVersion(std::u16string_view updateCheckUrl, std::u16string_view homePageUrl) {
    if (updateCheckUrl.empty())
        return true;
    FetchResult fetched = FetchUrl(updateCheckUrl, kReadBytes);
    switch (fetched.outcome) {
        case FetchOutcome::CannotOpen:
        case FetchOutcome::CannotReach:
            return true;
        case FetchOutcome::ReadFailed:
        case FetchOutcome::TooLong:
            return false;
        case FetchOutcome::Body:
            break;
    }
    return VersionFileAllowsServing(fetched.body, homePageUrl);
}

bool VersionFileAllowsServing(const std::string& body, std::u16string_view homePageUrl) {
    // The first unit is the byte-order mark; the version follows it.
    if (UnitsUpToZero(body, 1) == kProgramVersion)
        return true;
    ShowAlert(u"最新のバージョン " + UnitsUpToZero(body, 0) + u" が配布されています。\n" +
              std::u16string(homePageUrl));
    return false;
}

bool Application::CheckVersion() {
    return CheckPublishedVersion(kUpdateCheckUrl, kHomePageUrl);
}
