#include "status/status_report.h"

#include <algorithm>
#include <vector>

#include "app/version.h"
#include "platform/text.h"
#include "status/status_fields.h"

namespace {

using Row = std::vector<std::string>;

std::chrono::seconds Age(const StatusSnapshot& snapshot, std::chrono::system_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(snapshot.takenAt - since);
}

std::string SinceText(const StatusSnapshot& snapshot, std::chrono::system_clock::time_point since) {
    return UtcText(since) + " (" + DurationText(Age(snapshot, since)) + ")";
}

// Columns padded to their widest cell, two spaces apart, each line indented by two.
std::string Columns(const Row& header, const std::vector<Row>& rows) {
    std::vector<std::size_t> widths(header.size());
    for (std::size_t i = 0; i < header.size(); ++i)
        widths[i] = DisplayWidth(header[i]);
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    std::string text;
    auto line = [&](const Row& row) {
        std::string out = " ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += " " + row[i];
            if (i + 1 < row.size())
                out += std::string(widths[i] - DisplayWidth(row[i]) + 1, ' ');
        }
        text += out + "\n";
    };
    line(header);
    for (const Row& row : rows)
        line(row);
    return text;
}

std::string Section(const std::string& title, std::size_t count, const Row& header,
                    const std::vector<Row>& rows) {
    std::string text = "\n" + title + " (" + std::to_string(count) + ")\n";
    return rows.empty() ? text : text + Columns(header, rows);
}

std::string Bytes(std::uint64_t bytes) {
    constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0)
        return std::to_string(bytes) + " B";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string AdvertisedLine(const AdvertisedView& a) {
    if (a.port == 0)
        return "Advertised: nothing yet\n";
    std::string address =
        a.token.empty() ? "address " + PrintableName(a.address) : "token " + PrintableName(a.token);
    return "Advertised: host " + PrintableName(a.host) + ", " + address + ", port " + std::to_string(a.port) +
           "\n";
}

// Which side of the pair is not read at the moment because the other is far behind: "1>2" is the first
// held back for the second.
std::string HeldBackText(const PairView& pair) {
    if (pair.first.heldBack && pair.second.heldBack)
        return "both";
    return pair.first.heldBack ? "1>2" : pair.second.heldBack ? "2>1" : "-";
}

std::string JsonOrNull(const std::u16string& text) {
    return text.empty() ? "null" : JsonString(text);
}

std::string JsonPlayer(const StatusSnapshot& snapshot, const PlayerView& player, bool paired) {
    std::string json = "{\"name\":" + JsonString(player.name) + ",\"match_key\":\"" +
                       MatchKeyText(player.matchKey) + "\",\"version\":\"" + VersionText(player.version) +
                       "\",\"address\":\"" + Ipv4Text(player.ipv4) + "\"";
    if (paired) {
        json += ",\"bytes_sent\":" + std::to_string(player.bytesSent) +
                ",\"output_pending_bytes\":" + std::to_string(player.outputPending) +
                ",\"held_back\":" + (player.heldBack ? "true" : "false");
    } else {
        json += ",\"since\":\"" + UtcText(player.since) +
                "\",\"seconds\":" + std::to_string(Age(snapshot, player.since).count());
    }
    return json + "}";
}

template <typename T, typename F>
std::string JsonArray(const std::vector<T>& items, F each) {
    std::string json = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        json += (i > 0 ? ",\n    " : "\n    ") + each(items[i]);
    return json + (items.empty() ? "]" : "\n  ]");
}

}  // namespace

std::string StatusTable(const StatusSnapshot& s) {
    std::string text = "Kestrelmoor " + Utf16ToUtf8(kProgramVersion) + ", up " + DurationText(s.uptime) +
                       ", at " + UtcText(s.takenAt) + "\n" + AdvertisedLine(s.advertised);

    std::vector<Row> waiting;
    for (const PlayerView& p : s.waiting) {
        waiting.push_back({PrintableName(p.name), MatchKeyText(p.matchKey), VersionText(p.version),
                           Ipv4Text(p.ipv4), SinceText(s, p.since)});
    }
    text += Section("Waiting", s.waiting.size(), {"NAME", "MATCH KEY", "VERSION", "ADDRESS", "WAITING SINCE"},
                    waiting);

    std::vector<Row> pairs;
    for (const PairView& p : s.pairs) {
        pairs.push_back({PrintableName(p.first.name), Ipv4Text(p.first.ipv4), PrintableName(p.second.name),
                         Ipv4Text(p.second.ipv4), SinceText(s, p.first.since),
                         std::to_string(p.first.bytesSent), std::to_string(p.second.bytesSent),
                         std::to_string(p.first.outputPending), std::to_string(p.second.outputPending),
                         HeldBackText(p)});
    }
    text += Section("Pairs", s.pairs.size(),
                    {"FIRST", "ADDRESS", "SECOND", "ADDRESS", "PAIRED SINCE", "BYTES 1>2", "BYTES 2>1",
                     "PENDING TO 1", "PENDING TO 2", "HELD BACK"},
                    pairs);

    std::vector<Row> attached;
    for (const AttachedView& a : s.attached) {
        attached.push_back({PrintableName(a.player.name), MatchKeyText(a.player.matchKey),
                            VersionText(a.player.version), Ipv4Text(a.player.ipv4),
                            PrintableName(a.attachedTo)});
    }
    text += Section("Attached", s.attached.size(), {"NAME", "MATCH KEY", "VERSION", "ADDRESS", "ATTACHED TO"},
                    attached);

    std::string refused;
    for (std::size_t reason = 0; reason < s.connectionsRefused.size(); ++reason) {
        refused += std::string(reason > 0 ? ", " : "") + RefusalName(reason) + " " +
                   std::to_string(s.connectionsRefused[reason]);
    }
    const ServerCounters& c = s.counters;
    std::vector<Row> totals = {
        {"connections",
         std::to_string(s.connections) + " open, " + std::to_string(s.connectionsAccepted) + " accepted"},
        {"refused", refused},
        {"players", std::to_string(s.players) + " (" + std::to_string(s.waiting.size()) + " waiting, " +
                        std::to_string(2 * s.pairs.size()) + " paired, " + std::to_string(s.attached.size()) +
                        " attached)"},
        {"hellos",
         std::to_string(c.hellosAdmitted) + " admitted, " + std::to_string(c.hellosRejected) + " rejected"},
        {"pairs matched", std::to_string(c.pairsMatched)},
        {"relays ended", std::to_string(c.relaysEndedNormally) + " normally, " +
                             std::to_string(c.relaysFailed) + " failed, " + std::to_string(c.relaysDropped) +
                             " dropped"},
        {"bytes relayed", std::to_string(c.bytesRelayed)},
        {"held back", std::to_string(s.heldBack) + " senders (their partner far behind)"},
        {"memory held",
         Bytes(s.bytesHeld) + (s.bytesBudget ? " of " + Bytes(*s.bytesBudget) : " (no budget)")},
    };
    if (s.descriptors)
        totals.push_back({"descriptors", std::to_string(*s.descriptors)});
    text += "\nTotals\n";
    std::size_t labelWidth = 0;
    for (const Row& row : totals)
        labelWidth = std::max(labelWidth, row[0].size());
    for (const Row& row : totals)
        text += "  " + row[0] + std::string(labelWidth - row[0].size() + 2, ' ') + row[1] + "\n";
    return text;
}

std::string StatusJson(const StatusSnapshot& s) {
    std::string json = "{\n  \"version\": " + JsonString(kProgramVersion) + ",\n  \"at\": \"" +
                       UtcText(s.takenAt) + "\",\n  \"uptime_seconds\": " + std::to_string(s.uptime.count()) +
                       ",\n";
    const AdvertisedView& a = s.advertised;
    json += "  \"advertised\": {\"host\":" + JsonOrNull(a.host) + ",\"address\":" + JsonOrNull(a.address) +
            ",\"token\":" + JsonOrNull(a.token) +
            ",\"port\":" + (a.port == 0 ? "null" : std::to_string(a.port)) + "},\n";
    json += "  \"waiting\": " +
            JsonArray(s.waiting, [&](const PlayerView& p) { return JsonPlayer(s, p, false); });
    json += ",\n  \"pairs\": " + JsonArray(s.pairs, [&](const PairView& p) {
                return "{\"since\":\"" + UtcText(p.first.since) +
                       "\",\"seconds\":" + std::to_string(Age(s, p.first.since).count()) + ",\"players\":[" +
                       JsonPlayer(s, p.first, true) + "," + JsonPlayer(s, p.second, true) + "]}";
            });
    json += ",\n  \"attached\": " + JsonArray(s.attached, [&](const AttachedView& a) {
                std::string player = JsonPlayer(s, a.player, false);
                player.pop_back();
                return player + ",\"attached_to\":" + JsonString(a.attachedTo) + "}";
            });
    const ServerCounters& c = s.counters;
    std::string refused;
    for (std::size_t reason = 0; reason < s.connectionsRefused.size(); ++reason) {
        refused += std::string(reason > 0 ? "," : "") + "\"" + RefusalName(reason) +
                   "\":" + std::to_string(s.connectionsRefused[reason]);
    }
    json +=
        ",\n  \"totals\": {\"connections\":" + std::to_string(s.connections) +
        ",\"players\":" + std::to_string(s.players) + ",\"waiting\":" + std::to_string(s.waiting.size()) +
        ",\"pairs\":" + std::to_string(s.pairs.size()) +
        ",\"attached\":" + std::to_string(s.attached.size()) +
        ",\"connections_accepted\":" + std::to_string(s.connectionsAccepted) + ",\"connections_refused\":{" +
        refused + "},\"hellos_admitted\":" + std::to_string(c.hellosAdmitted) +
        ",\"hellos_rejected\":" + std::to_string(c.hellosRejected) +
        ",\"pairs_matched\":" + std::to_string(c.pairsMatched) +
        ",\"relays_ended\":{\"normally\":" + std::to_string(c.relaysEndedNormally) +
        ",\"failed\":" + std::to_string(c.relaysFailed) + ",\"dropped\":" + std::to_string(c.relaysDropped) +
        "},\"bytes_relayed\":" + std::to_string(c.bytesRelayed) +
        ",\"held_back\":" + std::to_string(s.heldBack) + ",\"bytes_held\":" + std::to_string(s.bytesHeld) +
        ",\"bytes_budget\":" + (s.bytesBudget ? std::to_string(*s.bytesBudget) : "null") +
        ",\"descriptors\":" + (s.descriptors ? std::to_string(*s.descriptors) : "null") + "}\n}\n";
    return json;
}
