#pragma once
// An Application serving on loopback inside the test process, its loop pumped by the test thread while
// real TCP clients talk to it. The settings file and the log lie in the test's own temporary directory:
// ctest runs tests of one binary side by side, and a file beside the binary would be read by its neighbour.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/application.h"
#include "hello_builder.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/file_locations.h"
#include "platform/text.h"
#include "support/log_lines.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "ui/linux_front_end.h"

class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        settingsPath = (dir / "kestrelmoor.ini").string();
        UseSettingsFile(settingsPath);
        previousDirectory = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
        // A port free a moment ago may be taken by another program before the server binds it: the
        // server then says it cannot listen, and starts again on another port, its log begun afresh.
        for (int attempt = 0; attempt < 20; ++attempt) {
            port = FreePort();
            std::ofstream(settingsPath)
                << "[Connect]\nAddress=127.0.0.1\nPort=" << port << "\nIsShowIP=1\n"
                << connectSettings << "[General]\nLogging=" << (logging ? "1" : "0") << "\n";
            application = std::make_unique<Application>(loop.AsWindow());
            loop.SetHandlers({application.get(),
                              [](void* a, int command) { static_cast<Application*>(a)->OnCommand(command); },
                              [](void* a, SocketHandle socket, int event) {
                                  static_cast<Application*>(a)->OnSocketEvent(socket, event);
                              }});
            application->ShowStartingStatus(kConsoleFrontEnd.panel());
            if (!application->ListeningFailed())
                break;
            application.reset();
            std::filesystem::remove(dir / "log.txt");
        }
        ASSERT_NE(application, nullptr) << "no free port could be listened on";
        pump = [this] { loop.DispatchReady(1); };
    }

    void TearDown() override {
        if (previousDirectory.empty())
            return;  // skipped before it was set up
        application.reset();
        std::filesystem::current_path(previousDirectory);
        UseSettingsFile("");
    }

    bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            loop.DispatchReady(1);
        }
        return true;
    }

    // Pumps long enough for anything in flight to have been handled.
    void Settle() {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < until)
            loop.DispatchReady(1);
    }

    // A client that connects and sends its hello, once the server has admitted it (or given up waiting).
    TcpClient Join(const HelloFields& hello) {
        std::size_t before = application->PlayerCount();
        TcpClient client = JoinWith(FirstMessage(hello));
        PumpUntil([&] { return application->PlayerCount() > before; }, 2000);
        return client;
    }

    TcpClient JoinWith(const std::string& bytes) {
        TcpClient client(port);
        client.Send(bytes);
        Settle();
        return client;
    }

    std::string Log() const { return dir.Read("log.txt"); }

    // Sends large messages from a paired client whose peer never reads, until the server fails the relay
    // for the stalled reader (the test's StallTimeout must be short); false when it never does.
    bool SendUntilClosed(TcpClient& sender) {
        std::string message(256 * 1024, 'p');
        message.back() = '\0';
        for (int i = 0; i < 2000; ++i) {
            ::send(sender.Fd(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sender.WaitClosed(pump, 5))
                return true;
        }
        return false;
    }

    bool logging = true;
    std::string connectSettings;  // further lines of the Connect section
    TempDir dir;
    EventLoop loop;
    std::unique_ptr<Application> application;
    Pump pump;
    int port = 0;
    std::string settingsPath;

  private:
    std::filesystem::path previousDirectory;
};

inline const std::string kStart(
    "\x01\x08"
    "02000703\0",
    11);
