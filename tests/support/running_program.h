#pragma once
// The built program, started in a temporary directory as a user would start it: its own copy of the
// executable there (the settings file lies next to it), output captured in files, stopped by signal.

#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/tcp_client.h"
#include "support/temp_dir.h"

class RunningProgram {
  public:
    // descriptorLimit: when not 0, the most descriptors the program may hold.
    explicit RunningProgram(const TempDir& dir, const char* program = KESTRELMOOR_PROGRAM,
                            rlim_t descriptorLimit = 0)
        : dir(dir) {
        std::filesystem::copy_file(program, dir / "kestrelmoor",
                                   std::filesystem::copy_options::overwrite_existing);
        pid = ::fork();
        if (pid == 0) {
            // A child that cannot enter its directory or catch its output would be read as a silent program.
            if (::chdir(dir.Path().c_str()) != 0 || ::freopen("stdout.txt", "w", stdout) == nullptr ||
                ::freopen("stderr.txt", "w", stderr) == nullptr)
                ::_exit(126);
            ::close_range(3, ~0u, 0);  // none of the test's sockets may live on in the program
            ::unsetenv("DISPLAY");     // the console front end, whatever desktop the tests run on
            ::unsetenv("WAYLAND_DISPLAY");
            if (descriptorLimit != 0) {
                rlimit limit{descriptorLimit, descriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::execl("./kestrelmoor", "kestrelmoor", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~RunningProgram() {
        if (pid > 0)
            Stop(SIGKILL);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t Pid() const { return pid; }

    // How many sockets the process holds open right now.
    int OpenSockets() const {
        int sockets = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0)
                ++sockets;
        }
        return sockets;
    }

    // The program's resident memory in KiB.
    long ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1;
    }

    std::string Stdout() const { return dir.Read("stdout.txt"); }
    std::string Stderr() const { return dir.Read("stderr.txt"); }

    // Waits until standard output holds the text (a whole line is best given with its "\n").
    bool WaitForOutput(const std::string& text, int timeoutMs = 5000) const {
        return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeoutMs);
    }

    // Sends the signal and waits for the exit; the exit status, or -1 when it had to be killed.
    int Stop(int signal = SIGTERM, int timeoutMs = 5000) {
        ::kill(pid, signal);
        int status = 0;
        bool exited = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    template <typename Condition>
    static bool WaitUntil(Condition condition, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    const TempDir& dir;
    pid_t pid = -1;
};

// The program serving on a loopback port that was free a moment ago; prepare(port) writes the files it
// starts with. Another program may take the port before this one binds it: it then says so and serves
// nothing, and is started afresh, its log removed, on another port. The port ends in `port`.
inline std::unique_ptr<RunningProgram> StartServing(const TempDir& dir, int& port,
                                                    const std::function<void(int)>& prepare,
                                                    const char* program = KESTRELMOOR_PROGRAM,
                                                    rlim_t descriptorLimit = 0) {
    std::unique_ptr<RunningProgram> running;
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = FreePort();
        std::filesystem::remove(dir / "log.txt");
        prepare(port);
        running.reset();  // its copy of the executable is replaced: the last one must have ended
        running = std::make_unique<RunningProgram>(dir, program, descriptorLimit);
        auto lostPort = [&] {
            std::string errors = running->Stderr();
            return errors.find("Address already in use\n") != std::string::npos &&
                   errors.find("not serving\n") != std::string::npos;
        };
        RunningProgram::WaitUntil(
            [&] { return running->Stdout().find("count: 0\n") != std::string::npos || lostPort(); }, 5000);
        if (!lostPort())
            break;
    }
    return running;
}
