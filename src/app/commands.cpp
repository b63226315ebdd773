#include <algorithm>
#include <cstring>

#include "app/application.h"
#include "app/command_ids.h"
#include "app/version.h"
#include "config/checked_settings.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "token/address_token.h"

namespace {

constexpr std::size_t kClipboardBytes = 128;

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
        case CMD_RELOAD_SETTINGS:
            ReloadSettings();
            break;
        case CMD_REOPEN_LOG:
            ReopenActivityLog();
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
    SettingsReport report;
    CheckedSettings settings(*settingsPath, report);
    std::u16string host = settings.Text(u"Connect", u"Address");
    bool addressSet = !host.empty();
    std::vector<std::uint16_t> ports = settings.Ports();
    ShowSettingProblems(report);
    // A socket handed over stays listening while its port is still one of the settings'; a changed Port
    // moves listening, and the pairs stay.
    SocketHandle handedListener = kNoSocket;
    std::uint16_t handedPort = 0;
    if (predecessor != nullptr) {
        handedListener =
            static_cast<SocketHandle>(predecessor->descriptors[predecessor->record.server.listener]);
        handedPort = predecessor->record.server.port;
        if (std::find(ports.begin(), ports.end(), handedPort) != ports.end())
            ports = {handedPort};
    }
    ListeningSettings listeningSettings{host, settings.Text(u"Connect", u"Port"),
                                        settings.Text(u"General", u"Metrics")};
    std::u16string addressText;
    std::uint32_t ipv4 = 0;
    bool listening = false;
    std::u16string lastFailure;
    for (std::uint16_t port : ports) {
        if (server->Listen(port, host, addressText, ipv4, port == handedPort ? handedListener : kNoSocket)) {
            listening = true;
            break;
        }
        // An address that does not resolve fails every port alike: said once.
        if (server->ListenFailure() != lastFailure)
            ShowStatusNote(server->ListenFailure(),
                           ports.size() == 1 ? NoteLevel::kError : NoteLevel::kWarning);
        lastFailure = server->ListenFailure();
    }
    if (handedListener != kNoSocket && server->GetPort() != handedPort)
        SocketClose(handedListener);
    if (!listening) {
        listeningFailed = true;
        // The address fails before any port is tried: the ports are not to blame then.
        ShowStatusNote(server->AddressFailed() ? u"the address to give players does not resolve: not serving"
                                               : u"no port of Connect/Port could be opened: not serving",
                       NoteLevel::kError);
        SetPanelText(panel, IDC_ADDRESS, u"待ち受けに失敗しました");
        return;
    }
    if (!server->AddressNote().empty())
        ShowStatusNote(server->AddressNote());
    listenedWith = listeningSettings;
    SetPanelText(panel, IDC_HOST_NAME, host);
    advertisedHost = host;
    auto port = static_cast<std::uint16_t>(server->GetPort());
    SettingsReport display;
    CheckedSettings displaySettings(*settingsPath, display);
    showPlainAddress = displaySettings.Truth(u"Connect", u"IsShowIP");
    bool portMapping = displaySettings.Truth(u"Connect", u"PortMapping");
    // The key may be set in the settings file; without a well-formed one the built-in key serves.
    if (!displaySettings.TokenKey(tokenKey.data()))
        AssembleBuiltInTokenKey(tokenKey.data());
    ShowSettingProblems(display);
    ShowAdvertisedAddress(addressText, ipv4, port);
    SetPanelText(panel, IDC_CONNECTION_COUNT, u"0");
    ApplyClientLimits();
    // A successor accepts only once it has taken over and said so: until then its predecessor may go on
    // instead, and a client it accepted would be lost.
    if (predecessor == nullptr)
        server->StartAcceptThread();
    if (portMapping)
        StartPortMapping(port, !addressSet);
}

void Application::ShowAdvertisedAddress(const std::u16string& addressText, std::uint32_t ipv4,
                                        std::uint16_t port) {
    advertised = {addressText, ipv4, port};
    if (showPlainAddress) {
        SetPanelText(panel, IDC_ADDRESS, addressText);
        copyBuffer = addressText.substr(0, kTextBufferChars - 1);
    } else {
        SetPanelText(panel, IDC_ADDRESS, MakeAddressToken(ipv4, port));
    }
}

void Application::RefreshPlayerCount() {
    SetPanelText(panel, IDC_CONNECTION_COUNT, DecimalText(players.Size()));
}

std::size_t Application::PairCount() const {
    std::size_t paired = 0;
    for (SocketHandle socket : players.Sockets()) {
        if (players.Find(socket)->HasPeer())
            ++paired;
    }
    return paired / 2;
}

bool Application::CopyToClipboard(std::u16string_view text) {
    std::string narrow = ToNarrow(text);
    // The clipboard block holds 128 bytes with the terminator; the text ends at its first zero byte.
    narrow = narrow.substr(0, std::min(std::strlen(narrow.c_str()), kClipboardBytes - 1));
    return PlaceTextOnClipboard(mainWindow, narrow);
}
