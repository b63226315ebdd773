#pragma once
// The Linux program's views into the running server: the control socket that the status command asks,
// and the metrics endpoint when General/Metrics names an address. Both answer from the GUI thread's loop.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/posix/request_server.h"
#include "status/status_snapshot.h"

class Application;
class EventLoop;

class StatusService {
  public:
    // controlSocket: where the control socket goes; empty, the runtime directory's place for the
    // settings file. What cannot be opened is said once, and the server goes on without it.
    StatusService(EventLoop& loop, Application& application, const std::string& controlSocket);
    ~StatusService();
    StatusService(const StatusService&) = delete;
    StatusService& operator=(const StatusService&) = delete;

  private:
    static bool AnswerControl(void* service, std::string_view request, bool ended, std::string& answer);
    static bool AnswerMetrics(void* service, std::string_view request, bool ended, std::string& answer);
    StatusSnapshot Snapshot(SnapshotDetail detail);
    void OpenControlSocket(EventLoop& loop, std::string path);
    void OpenMetrics(EventLoop& loop);

    Application& application;
    std::string controlPath;
    unsigned long long controlIdentity = 0;
    std::unique_ptr<RequestServer> control;
    std::unique_ptr<RequestServer> metrics;
    long descriptors = -1;
    std::chrono::steady_clock::time_point descriptorsCountedAt;
};
