// The Linux program's options: what each command line asks for, and the one line that names a misuse.

#include "ui/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

CommandLine Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kestrelmoor");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(words.size()), argv.data());
}

std::string Joined(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words)
        joined += " " + word;
    return joined;
}

struct ServeCase {
    std::vector<std::string> words;
    std::string settingsFile, logDirectory;
    bool console;
};

TEST(CommandLineTest, OptionsToServeWith) {
    ServeCase cases[] = {
        {{}, "", "", false},
        {{"--settings", "/etc/k.ini"}, "/etc/k.ini", "", false},
        {{"--settings=/etc/k.ini"}, "/etc/k.ini", "", false},
        {{"-s", "k.ini"}, "k.ini", "", false},
        {{"-sk.ini"}, "k.ini", "", false},
        {{"--log-dir", "/var/log/k"}, "", "/var/log/k", false},
        {{"-l", "logs", "--console"}, "", "logs", true},
        {{"--console", "--settings", "a.ini", "--settings", "b.ini"}, "b.ini", "", true},
        {{"--cons"}, "", "", true},
    };
    for (const ServeCase& c : cases) {
        CommandLine parsed = Parse(c.words);
        EXPECT_EQ(parsed.request, CommandLine::Request::Serve) << Joined(c.words) << ": " << parsed.misuse;
        EXPECT_EQ(parsed.settingsFile, c.settingsFile) << Joined(c.words);
        EXPECT_EQ(parsed.logDirectory, c.logDirectory) << Joined(c.words);
        EXPECT_EQ(parsed.console, c.console) << Joined(c.words);
    }
}

TEST(CommandLineTest, HelpAndVersionAnswerWhateverElseIsThere) {
    struct {
        std::vector<std::string> words;
        CommandLine::Request request;
    } cases[] = {
        {{"--help"}, CommandLine::Request::ShowHelp},
        {{"-h"}, CommandLine::Request::ShowHelp},
        {{"--version"}, CommandLine::Request::ShowVersion},
        {{"-V"}, CommandLine::Request::ShowVersion},
        {{"--console", "--version", "-s", "x.ini"}, CommandLine::Request::ShowVersion},
        {{"-V", "-h"}, CommandLine::Request::ShowHelp},
        {{"--help", "--version"}, CommandLine::Request::ShowHelp},
        {{"--check", "-s", "x.ini"}, CommandLine::Request::Check},
        {{"--check", "--version"}, CommandLine::Request::ShowVersion},
        {{"--check", "-h"}, CommandLine::Request::ShowHelp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.words).request, c.request) << Joined(c.words);
}

TEST(CommandLineTest, MisuseNamesTheOffendingWord) {
    struct {
        std::vector<std::string> words;
        std::string misuse;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--settings=a.ini", "-Vx"}, "unknown option '-x'"},
        {{"--settings=a.ini", "-xV"}, "unknown option '-x'"},
        {{"--settings"}, "option '--settings' needs an argument"},
        {{"--console", "-l"}, "option '-l' needs an argument"},
        {{"-Vs"}, "option '-s' needs an argument"},
        {{"--settings="}, "option '--settings' needs a file name, not an empty text"},
        {{"-l", ""}, "option '--log-dir' needs a directory name, not an empty text"},
        {{"--help=me"}, "option '--help' takes no argument"},
        {{"--console=yes"}, "option '--console' takes no argument"},
        {{"--check=now"}, "option '--check' takes no argument"},
        {{"serve"}, "unexpected argument 'serve'"},
        {{"--console", "--", "--help"}, "unexpected argument '--help'"},
    };
    for (const auto& c : cases) {
        CommandLine parsed = Parse(c.words);
        EXPECT_EQ(parsed.request, CommandLine::Request::Misuse) << Joined(c.words);
        EXPECT_EQ(parsed.misuse, c.misuse) << Joined(c.words);
    }
}

}  // namespace
