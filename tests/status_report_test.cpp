// The status command's table and JSON, and the metrics exposition, from a snapshot made by hand: names
// that would break a terminal or a JSON document, and the columns of wide names.

#include "status/status_report.h"

#include <gtest/gtest.h>

#include <cstring>

#include "status/metrics_exposition.h"
#include "status/status_fields.h"

namespace {

using namespace std::chrono_literals;

// 2026-12-13T15:00:00Z
const std::chrono::system_clock::time_point kNoon{std::chrono::seconds(1797174000)};

PlayerView Player(std::u16string name, std::uint32_t lastOctet, std::chrono::seconds ago) {
    PlayerView view;
    view.name = std::move(name);
    view.matchKey = 0xabcd;
    view.version = 0x02000703;
    const std::uint8_t octets[4] = {10, 0, 0, static_cast<std::uint8_t>(lastOctet)};
    std::memcpy(&view.ipv4, octets, 4);
    view.since = kNoon - ago;
    return view;
}

StatusSnapshot Snapshot() {
    StatusSnapshot s;
    s.takenAt = kNoon;
    s.uptime = 3725s;
    s.waiting = {Player(u"a\"b\\c\x1b[2J\x7f\x85", 5, 42s), Player(u"日本語", 6, 0s)};
    PairView pair{Player(u"alice", 7, 90s), Player(u"bob", 8, 90s)};
    pair.first.bytesSent = 100;
    pair.second.bytesSent = 2000;
    pair.second.outputPending = 7;
    s.pairs = {pair};
    s.attached = {{Player(u"watcher", 9, 5s), u"alice"}};
    s.connections = 6;
    s.players = 5;
    s.waitingPlayers = 2;
    s.relayingPairs = 1;
    s.connectionsAccepted = 9;
    s.connectionsRefused = {1, 2, 4, 3};
    s.counters.hellosAdmitted = 7;
    s.counters.bytesRelayed = 2100;
    s.bytesHeld = 5 * 1024;
    s.descriptors = 12;
    // A token may hold any character from '!' to '~', quotes and backslashes among them.
    s.advertised = {u"play.example", u"", u"qz4:a\"b\\cdefghijklmnopq", 5000};
    return s;
}

TEST(StatusReportTest, JsonEscapesEveryControlCharacter) {
    std::string json = StatusJson(Snapshot());
    EXPECT_NE(json.find(R"("name":"a\"b\\c\u001b[2J\u007f\u0085")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("name":"日本語","match_key":"0000abcd","version":"2.0.7.3","address":"10.0.0.6",)"
                        R"("since":"2026-12-13T15:00:00Z","seconds":0})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("since":"2026-12-13T14:58:30Z","seconds":90,"players":[{"name":"alice")"),
              std::string::npos);
    EXPECT_NE(json.find(R"("name":"bob","match_key":"0000abcd","version":"2.0.7.3","address":"10.0.0.8",)"
                        R"("bytes_sent":2000,"output_pending_bytes":7,"held_back":false})"),
              std::string::npos);
    EXPECT_NE(json.find(R"("attached_to":"alice"})"), std::string::npos);
    EXPECT_NE(json.find(R"("connections_refused":{"max_clients":1,"per_address":2,"rate":4,"resources":3})"),
              std::string::npos);
    EXPECT_NE(json.find(R"("bytes_held":5120,"bytes_budget":null,"descriptors":12})"), std::string::npos);
    // An unpaired surrogate cannot be written as UTF-8: it is the replacement character.
    EXPECT_EQ(JsonString(std::u16string(u"x") + char16_t(0xd800)), "\"x\xef\xbf\xbd\"");
    EXPECT_EQ(JsonString(u"\U0001F600\"\U0001F600\x9b"), "\"\xf0\x9f\x98\x80\\\"\xf0\x9f\x98\x80\\u009b\"");
}

TEST(StatusReportTest, TableShowsNamesAPersonCanReadAndKeepsColumns) {
    std::string table = StatusTable(Snapshot());
    // The terminal never gets the escape, DEL or the C1 control: each is a '?'.
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_NE(table.find("  a\"b\\c?[2J??  0000abcd   2.0.7.3  10.0.0.5  2026-12-13T14:59:18Z (42s)\n"),
              std::string::npos)
        << table;
    // Three wide characters take six columns: the next column lines up with the row above.
    EXPECT_NE(table.find("  日本語       0000abcd   2.0.7.3  10.0.0.6  2026-12-13T15:00:00Z (0s)\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("Kestrelmoor 2.0.7b3, up 1h 02m, at 2026-12-13T15:00:00Z\n"), std::string::npos);
    EXPECT_NE(table.find("  alice  10.0.0.7  bob     10.0.0.8  2026-12-13T14:58:30Z (1m 30s)  100        2000"
                         "       0             7             -\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("  watcher  0000abcd   2.0.7.3  10.0.0.9  alice\n"), std::string::npos) << table;
    EXPECT_NE(table.find("  memory held    5.0 KiB (no budget)\n"), std::string::npos) << table;
}

TEST(StatusReportTest, ExpositionHasOneHelpAndTypePerFamily) {
    std::string text = MetricsExposition(Snapshot());
    EXPECT_NE(text.find("# TYPE kestrelmoor_relayed_bytes_total counter\nkestrelmoor_relayed_bytes_total 2100\n"),
              std::string::npos);
    EXPECT_NE(text.find("kestrelmoor_connections_refused_total{reason=\"rate\"} 4\n"), std::string::npos);
    EXPECT_NE(text.find("kestrelmoor_connections_refused_total{reason=\"resources\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("kestrelmoor_pairs 1\n"), std::string::npos);
    EXPECT_NE(text.find("kestrelmoor_waiting_players 2\n"), std::string::npos);
    // Without a budget the budget's gauge is absent rather than a made-up number.
    EXPECT_EQ(text.find("budget"), std::string::npos);
    StatusSnapshot withBudget = Snapshot();
    withBudget.bytesBudget = 1 << 20;
    EXPECT_NE(MetricsExposition(withBudget).find("kestrelmoor_held_budget_bytes 1048576\n"), std::string::npos);
}

TEST(StatusReportTest, AdvertisedHostAddressOrTokenAndPort) {
    StatusSnapshot s = Snapshot();
    EXPECT_NE(StatusTable(s).find("at 2026-12-13T15:00:00Z\nAdvertised: host play.example, token "
                                  "qz4:a\"b\\cdefghijklmnopq, port 5000\n"),
              std::string::npos)
        << StatusTable(s);
    EXPECT_NE(StatusJson(s).find(R"("advertised": {"host":"play.example","address":null,)"
                                 R"("token":"qz4:a\"b\\cdefghijklmnopq","port":5000},)"),
              std::string::npos)
        << StatusJson(s);

    s.advertised = {u"203.0.113.9", u"203.0.113.9:5000", u"", 5000};
    EXPECT_NE(StatusTable(s).find("Advertised: host 203.0.113.9, address 203.0.113.9:5000, port 5000\n"),
              std::string::npos);
    EXPECT_NE(StatusJson(s).find(R"("advertised": {"host":"203.0.113.9","address":"203.0.113.9:5000",)"
                                 R"("token":null,"port":5000},)"),
              std::string::npos);

    s.advertised = {};
    EXPECT_NE(StatusTable(s).find("Advertised: nothing yet\n"), std::string::npos);
    EXPECT_NE(StatusJson(s).find(R"("advertised": {"host":null,"address":null,"token":null,"port":null},)"),
              std::string::npos);
}

// What the status command prints of an answer: a server, or something posing as one, may send anything.
TEST(StatusReportTest, TerminalTextEscapesWhatATerminalWouldActOn) {
    struct Case {
        std::string answer;
        std::string shown;
    } cases[] = {
        {"alice  10.0.0.1\n\tbob\n", "alice  10.0.0.1\n\tbob\n"},
        // A title sequence ended by BEL, and by ST; a screen clear; a carriage return over the line.
        {"x\x1b]0;owned\x07y", "x\\u001b]0;owned\\u0007y"},
        {"\x1b]2;t\x1b\\", "\\u001b]2;t\\u001b\\"},
        {"\x1b[2J\rname", "\\u001b[2J\\u000dname"},
        // DEL, and the C1 controls as UTF-8 (CSI, OSC).
        {"a\x7f\xc2\x9b\xc2\x9d", "a\\u007f\\u009b\\u009d"},
        // A lone byte of C1 is not UTF-8: it is the replacement character, never the byte itself.
        {"a\x9b" "b", "a\xef\xbf\xbd" "b"},
        {"日本語 \xf0\x9f\x98\x80", "日本語 \xf0\x9f\x98\x80"},
        // JSON stays JSON: the escape is JSON's own.
        {"{\"name\":\"\x1b\"}\n", "{\"name\":\"\\u001b\"}\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TerminalText(c.answer), c.shown) << c.answer;
}

TEST(StatusReportTest, Durations) {
    EXPECT_EQ(DurationText(59s), "59s");
    EXPECT_EQ(DurationText(60s), "1m 00s");
    EXPECT_EQ(DurationText(3599s), "59m 59s");
    EXPECT_EQ(DurationText(3600s), "1h 00m");
    EXPECT_EQ(DurationText(90061s), "1d 01h");
    EXPECT_EQ(DurationText(-5s), "0s");
}

}  // namespace
