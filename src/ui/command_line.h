#pragma once
// The Linux program's command line. It is read before anything else happens, so that asking for help or
// the version, or a mistyped option, never opens a window or a socket or writes a settings file.

#include <string>

struct CommandLine {
    enum class Request { Serve, Check, ShowHelp, ShowVersion, Misuse };

    Request request = Request::Serve;
    std::string settingsFile;  // empty: the settings file next to the executable
    std::string logDirectory;  // empty: the working directory
    bool console = false;      // the console front end even when a display is there
    std::string misuse;        // with Misuse: one line that names the offending option or argument
};

CommandLine ParseCommandLine(int argc, char* argv[]);

// Answers a request other than Serve on standard output or standard error and gives the exit status:
// 0 for help and version, 2 for a misuse.
int AnswerWithoutServing(const CommandLine& commandLine);
