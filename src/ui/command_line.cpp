#include "ui/command_line.h"

#include <getopt.h>

#include <cstdio>

#include "app/version.h"
#include "platform/posix/file_locations.h"
#include "platform/text.h"
#include "status/status_command.h"

namespace {

constexpr char kUsage[] =
    "Usage: kestrelmoor [OPTION]...\n"
    "Kestrelmoor pairs the game clients that connect to it and relays their messages.\n"
    "\n"
    "  -s, --settings=FILE  use FILE as the settings file instead of the default one (the .ini file\n"
    "                       next to the program; ~/.config/kestrelmoor/kestrelmoor.ini for an installed\n"
    "                       program); a missing FILE is created with the defaults\n"
    "  -l, --log-dir=DIR    write the activity log, log.txt, in DIR instead of the working directory\n"
    "      --console        print the status on standard output even when a display is there\n"
    "      --check          read the settings, print every setting in force and every problem, and\n"
    "                       exit: 0 when there is no problem, 1 otherwise; nothing is started\n"
    "      --control-socket=SOCKET  answer the status command on SOCKET instead of the runtime\n"
    "                       directory's socket for the settings file\n"
    "      --status[=SOCKET]  show who is waiting and who is playing on the running server (the one with\n"
    "                       the same settings file, or the one on SOCKET) and exit\n"
    "      --json           with --status: print JSON instead of a table\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "With a display (DISPLAY or WAYLAND_DISPLAY) the server opens its window, otherwise it runs on the\n"
    "console until SIGINT or SIGTERM. SIGHUP re-reads the settings and reopens the log; SIGUSR1 only\n"
    "reopens the log. The manual page kestrelmoor(1) has the details.\n";

constexpr char kUsageHint[] = "Try 'kestrelmoor --help' for more information.\n";

enum LongOnly { kConsole = 256, kCheck, kStatus, kJson, kControlSocket };

const option kOptions[] = {
    {"settings", required_argument, nullptr, 's'},
    {"log-dir", required_argument, nullptr, 'l'},
    {"console", no_argument, nullptr, kConsole},
    {"check", no_argument, nullptr, kCheck},
    {"status", optional_argument, nullptr, kStatus},
    {"json", no_argument, nullptr, kJson},
    {"control-socket", required_argument, nullptr, kControlSocket},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for a message: a long option without any "=value", or the short
// letter. Only a long option is sure to be the word before optind; a short one may sit in a cluster.
std::string WrittenOption(const char* word, int shortOption, bool isLong) {
    if (isLong)
        return std::string(word).substr(0, std::string(word).find('='));
    return std::string("-") + static_cast<char>(shortOption);
}

bool StartsLong(const char* word) {
    return word[0] == '-' && word[1] == '-';
}

CommandLine Misuse(std::string line) {
    CommandLine misuse;
    misuse.request = CommandLine::Request::Misuse;
    misuse.misuse = std::move(line);
    return misuse;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char* argv[]) {
    CommandLine commandLine;
    // The leading ':' reports a missing argument apart from an unknown option; opterr 0 leaves every
    // message to us, so that each misuse is one line. optind 0 starts a fresh scan.
    ::opterr = 0;
    ::optind = 0;
    int found;
    while ((found = ::getopt_long(argc, argv, ":s:l:hV", kOptions, nullptr)) != -1) {
        const char* word = argv[::optind - 1];
        switch (found) {
            case 's':
            case 'l':
                // An empty name would quietly mean the default place; the user meant another one.
                if (*::optarg == '\0')
                    return Misuse(found == 's'
                                      ? "option '--settings' needs a file name, not an empty text"
                                      : "option '--log-dir' needs a directory name, not an empty text");
                (found == 's' ? commandLine.settingsFile : commandLine.logDirectory) = ::optarg;
                break;
            case kConsole:
                commandLine.console = true;
                break;
            case kStatus:
                if (commandLine.request == CommandLine::Request::Serve)
                    commandLine.request = CommandLine::Request::ShowStatus;
                if (::optarg != nullptr && *::optarg == '\0')
                    return Misuse("option '--status' needs a socket path after '=', not an empty text");
                if (::optarg != nullptr)
                    commandLine.statusSocket = ::optarg;
                break;
            case kJson:
                commandLine.json = true;
                break;
            case kControlSocket:
                if (*::optarg == '\0')
                    return Misuse("option '--control-socket' needs a socket path, not an empty text");
                commandLine.controlSocket = ::optarg;
                break;
            case kCheck:
                if (commandLine.request == CommandLine::Request::Serve)
                    commandLine.request = CommandLine::Request::Check;
                break;
            case 'h':
                // Help wins over the version and the check when more are asked for: the user is finding out
                // how to go on.
                commandLine.request = CommandLine::Request::ShowHelp;
                break;
            case 'V':
                if (commandLine.request != CommandLine::Request::ShowHelp)
                    commandLine.request = CommandLine::Request::ShowVersion;
                break;
            case ':':
                // A missing argument is always the last word, whichever form it had.
                return Misuse("option '" + WrittenOption(word, ::optopt, StartsLong(word)) +
                              "' needs an argument");
            default:
                // getopt names the option in optopt: 0 for an unknown long one, the letter (or the long-only
                // value) of a known one that was given "=value" without taking any, else the unknown letter.
                if (::optopt == 0)
                    return Misuse("unknown option '" + WrittenOption(word, 0, true) + "'");
                if (::optopt == 'h' || ::optopt == 'V' || ::optopt == kConsole || ::optopt == kCheck ||
                    ::optopt == kJson)
                    return Misuse("option '" + WrittenOption(word, 0, true) + "' takes no argument");
                return Misuse("unknown option '" + WrittenOption(word, ::optopt, false) + "'");
        }
    }
    if (::optind < argc)
        return Misuse(std::string("unexpected argument '") + argv[::optind] + "'");
    if (commandLine.json && commandLine.request != CommandLine::Request::ShowStatus &&
        commandLine.request != CommandLine::Request::ShowHelp)
        return Misuse("option '--json' goes with '--status'");
    return commandLine;
}

int AnswerWithoutServing(const CommandLine& commandLine) {
    switch (commandLine.request) {
        case CommandLine::Request::ShowHelp:
            std::fputs(kUsage, stdout);
            return 0;
        case CommandLine::Request::ShowVersion:
            std::printf("kestrelmoor %s\n", Utf16ToUtf8(kProgramVersion).c_str());
            return 0;
        case CommandLine::Request::ShowStatus:
            if (!commandLine.settingsFile.empty())
                UseSettingsFile(commandLine.settingsFile);
            return ShowServerStatus(commandLine.statusSocket, !commandLine.settingsFile.empty(),
                                    commandLine.json);
        default:
            std::fprintf(stderr, "kestrelmoor: %s\n%s", commandLine.misuse.c_str(), kUsageHint);
            return 2;
    }
}
