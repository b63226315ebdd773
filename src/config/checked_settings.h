#pragma once
// The settings read with a check. A value that is present but malformed is never replaced silently: it
// gives one line naming the key, the value and what is used instead. The same reading serves the running
// program, which says each problem as a status note, and --check, which prints the whole report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SettingsReport {
    // "Section/Key=value" for each setting read, as it is in force.
    std::vector<std::u16string> inForce;
    // One line for each problem found.
    std::vector<std::u16string> problems;
};

class CheckedSettings {
  public:
    CheckedSettings(const std::u16string& path, SettingsReport& report) : path(path), report(report) {}

    // A text setting, cut to the 260-unit buffer the rest of the program uses.
    std::u16string Text(std::u16string_view section, std::u16string_view key);
    // True for 1, True and true; false for a missing key, an empty value, 0, False and false. Anything else
    // is false as well, and said: TRUE, yes or on are typos of someone who meant true.
    bool Truth(std::u16string_view section, std::u16string_view key);
    // A whole number from 1 to 999999999; the default for a missing or empty key, and for anything else,
    // which is said.
    std::size_t Count(std::u16string_view section, std::u16string_view key, std::size_t defaultNumber);
    // The ports of Connect/Port in the order to try them; empty when no piece is a port.
    std::vector<std::uint16_t> Ports();
    // Connect/TokenKey into the 16-byte key; false when the built-in key is to be used (no key set, or a
    // malformed one, which is said).
    bool TokenKey(std::uint8_t key[16]);

  private:
    std::u16string Read(std::u16string_view section, std::u16string_view key);
    void InForce(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    void Problem(std::u16string_view section, std::u16string_view key, std::u16string_view text);

    const std::u16string& path;
    SettingsReport& report;
};

// The number in decimal, as texts show it.
std::u16string DecimalText(std::size_t number);
