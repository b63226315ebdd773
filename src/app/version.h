#pragma once

constexpr char16_t kProgramVersion[] = u"2.0.7b3";
constexpr char16_t kWindowTitle[] = u"Kestrelmoor version 2.0.7b3";
constexpr char16_t kAboutText[] =
    u"Kestrelmoor Matchmaking Relay version 2.0.7b3\nCopyright (C) 2026 the Kestrelmoor developers";
constexpr char16_t kAboutTitle[] = u"バージョン情報";
