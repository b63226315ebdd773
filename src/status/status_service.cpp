#include "status/status_service.h"

#include "app/application.h"
#include "config/checked_settings.h"
#include "platform/front_end.h"
#include "platform/posix/control_socket.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "status/http_get.h"
#include "status/metrics_exposition.h"
#include "status/status_report.h"

namespace {

// A status request is one short line; the status command is the only client, so a handful at once is
// plenty, and none may stay long.
constexpr RequestServer::Limits kControlLimits{256, 4, std::chrono::seconds(5)};
// A scrape is one small GET. Prometheus keeps one connection per target; the rest of the cap is for a
// person's curl beside it.
constexpr RequestServer::Limits kMetricsLimits{kMaxHttpRequest, 8, std::chrono::seconds(5)};
constexpr auto kDescriptorCountAge = std::chrono::seconds(1);

void Note(const std::string& text) {
    ShowStatusNote(FromNarrow(text));
}

}  // namespace

StatusService::StatusService(EventLoop& loop, Application& application, const std::string& controlSocket)
    : application(application) {
    OpenControlSocket(loop, controlSocket);
    OpenMetrics(loop);
}

StatusService::~StatusService() {
    control.reset();
    RemoveSocketFile(controlPath, controlIdentity);
}

void StatusService::OpenControlSocket(EventLoop& loop, std::string path) {
    std::string error;
    if (path.empty())
        path = ControlSocketPath(ToNarrow(SettingsPathForExecutable()), true, error);
    // The service's unit opens the socket's directory to the service's group, whose members may then ask;
    // a socket in a directory private to the server's user stays that user's.
    bool forGroup = !path.empty() && DirectoryOpenToOwnGroup(path);
    int listener = path.empty() ? -1 : ListenUnixStream(path, forGroup, error);
    if (listener < 0) {
        Note("The status command cannot reach this server: " + error);
        return;
    }
    controlPath = path;
    controlIdentity = SocketFileIdentity(path);
    control = std::make_unique<RequestServer>(
        loop, listener, kControlLimits,
        forGroup ? RequestServer::Peers::kOwnUserOrGroup : RequestServer::Peers::kOwnUser, &AnswerControl,
        this);
}

void StatusService::OpenMetrics(EventLoop& loop) {
    std::u16string settingsPath = SettingsPathForExecutable();
    SettingsReport report;
    std::string host;
    std::uint16_t port = 0;
    bool wanted = CheckedSettings(settingsPath, report).MetricsAddress(host, port);
    for (const std::u16string& problem : report.problems)
        ShowStatusNote(SettingsPathAsShown() + u": " + problem);
    if (!wanted)
        return;
    std::string error;
    int listener = ListenTcp(host, port, error);
    if (listener < 0) {
        Note("No metrics: " + error);
        return;
    }
    metrics = std::make_unique<RequestServer>(loop, listener, kMetricsLimits, RequestServer::Peers::kAnyone,
                                              &AnswerMetrics, this);
}

StatusSnapshot StatusService::Snapshot(SnapshotDetail detail) {
    StatusSnapshot snapshot = application.TakeStatusSnapshot(detail);
    // Counting the descriptors walks a directory of the proc file system: a scraper that asks every few
    // milliseconds gets a count up to a second old rather than holding up the loop each time.
    auto now = std::chrono::steady_clock::now();
    if (now - descriptorsCountedAt >= kDescriptorCountAge) {
        descriptors = OpenDescriptorCount();
        descriptorsCountedAt = now;
    }
    if (descriptors >= 0)
        snapshot.descriptors = static_cast<std::uint64_t>(descriptors);
    return snapshot;
}

bool StatusService::AnswerControl(void* context, std::string_view request, bool ended, std::string& answer) {
    std::size_t lineEnd = request.find('\n');
    if (lineEnd == std::string_view::npos && !ended)
        return false;
    std::string_view line = request.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto* service = static_cast<StatusService*>(context);
    if (line == "status")
        answer = StatusTable(service->Snapshot(SnapshotDetail::kEveryPlayer));
    else if (line == "status json")
        answer = StatusJson(service->Snapshot(SnapshotDetail::kEveryPlayer));
    else
        answer = "error: unknown request; this server answers \"status\" and \"status json\"\n";
    return true;
}

bool StatusService::AnswerMetrics(void* context, std::string_view request, bool ended, std::string& answer) {
    int status = JudgeGetRequest(request, ended, "/metrics");
    if (status == 0)
        return false;
    std::string body;
    if (status == 200)
        body = MetricsExposition(static_cast<StatusService*>(context)->Snapshot(SnapshotDetail::kCountsOnly));
    answer = HttpResponse(status, "text/plain; version=0.0.4; charset=utf-8", body);
    return true;
}
