#include <cstring>

#include "app/application.h"
#include "app/command_ids.h"
#include "app/version.h"
#include "config/port_list.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kClipboardBytes = 128;

std::u16string Decimal(std::size_t number) {
    std::string digits = std::to_string(number);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

void Application::OnCommand(int command) {
    switch (command) {
        case IDM_EXIT:
            DestroyMainWindow(mainWindow);
            break;
        case IDM_COPY:
            CopyToClipboard(copyBuffer);
            break;
        case IDM_ABOUT:
            ShowAlert(kAboutText, kAboutTitle);
            break;
        case CMD_START_LISTENING:
            StartListening();
            break;
        case CMD_LISTENING_ENDED:
            SetPanelText(panel, IDC_ADDRESS, u"待ち受けを中断しました");
            break;
        case CMD_CHECK_HELLO_TIMEOUT:
            CloseOverdueClients();
            break;
        case CMD_PORT_MAPPING_KNOWN:
            ShowPortMapping();
            break;
        default:  // the grayed edit commands and CMD_CLIENT_ACCEPTED change nothing
            break;
    }
}

void Application::ShowStartingStatus(PanelHandle panel) {
    if (server == nullptr)
        return;
    this->panel = panel;
    SetPanelText(panel, IDC_ADDRESS, u"アドレスの取得中...");
    OnCommand(CMD_START_LISTENING);
}

void Application::StartListening() {
    if (server == nullptr)
        return;
    std::u16string host = ReadString(u"Connect", u"Address", kTextBufferChars);
    bool addressSet = !host.empty();
    std::u16string addressText;
    std::uint32_t ipv4 = 0;
    bool listening = false;
    for (std::int32_t port : ParsePortList(ReadString(u"Connect", u"Port", kTextBufferChars))) {
        if (server->Listen(port, host, addressText, ipv4)) {
            listening = true;
            break;
        }
    }
    if (!listening) {
        SetPanelText(panel, IDC_ADDRESS, u"待ち受けに失敗しました");
        return;
    }
    SetPanelText(panel, IDC_HOST_NAME, host);
    auto port = static_cast<std::uint16_t>(server->GetPort());
    ShowAdvertisedAddress(addressText, ipv4, port);
    SetPanelText(panel, IDC_CONNECTION_COUNT, u"0");
    ApplyClientLimits();
    server->StartAcceptThread();
    if (ReadBool(u"Connect", u"PortMapping"))
        StartPortMapping(port, !addressSet);
}

void Application::ShowAdvertisedAddress(const std::u16string& addressText, std::uint32_t ipv4,
                                        std::uint16_t port) {
    if (ReadBool(u"Connect", u"IsShowIP")) {
        SetPanelText(panel, IDC_ADDRESS, addressText);
        copyBuffer = addressText.substr(0, kTextBufferChars - 1);
    } else {
        SetPanelText(panel, IDC_ADDRESS, MakeAddressToken(ipv4, port));
    }
}

void Application::RefreshPlayerCount() {
    SetPanelText(panel, IDC_CONNECTION_COUNT, Decimal(players.Size()));
}

bool Application::CopyToClipboard(std::u16string_view text) {
    std::string narrow = ToNarrow(text);
    // The clipboard block holds 128 bytes with the terminator; the text ends at its first zero byte.
    narrow = narrow.substr(0, std::min(std::strlen(narrow.c_str()), kClipboardBytes - 1));
    return PlaceTextOnClipboard(mainWindow, narrow);
}
