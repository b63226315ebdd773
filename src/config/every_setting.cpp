#include "config/every_setting.h"

#include "config/limit_settings.h"

void ReadEverySetting(CheckedSettings& settings) {
    settings.Text(u"Connect", u"Address");
    settings.Ports();
    settings.Truth(u"Connect", u"IsShowIP");
    settings.Truth(u"Connect", u"PortMapping");
    std::uint8_t key[16];
    settings.TokenKey(key);
    ReadLimitSettings(settings);
    settings.Truth(u"General", u"Logging");
    std::string metricsHost;
    std::uint16_t metricsPort = 0;
    settings.MetricsAddress(metricsHost, metricsPort);
}
