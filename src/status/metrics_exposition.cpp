#include "status/metrics_exposition.h"

#include "status/status_fields.h"

namespace {

struct Exposition {
    std::string text;

    void Family(const char* name, const char* type, const char* help) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const char* name, std::uint64_t value, const std::string& labels = "") {
        text += std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) +
                "\n";
    }
    void Single(const char* name, const char* type, const char* help, std::uint64_t value) {
        Family(name, type, help);
        Sample(name, value);
    }
};

}  // namespace

std::string MetricsExposition(const StatusSnapshot& s) {
    const ServerCounters& c = s.counters;
    Exposition e;
    e.Single("kestrelmoor_connections_accepted_total", "counter",
             "Client connections accepted and entered in the connection table.", s.connectionsAccepted);
    e.Family("kestrelmoor_connections_refused_total", "counter",
             "Client connections closed as soon as they were accepted, by reason.");
    for (std::size_t reason = 0; reason < s.connectionsRefused.size(); ++reason) {
        e.Sample("kestrelmoor_connections_refused_total", s.connectionsRefused[reason],
                 std::string("reason=\"") + RefusalName(reason) + "\"");
    }
    e.Single("kestrelmoor_hellos_admitted_total", "counter", "Hellos admitted: clients that became Players.",
             c.hellosAdmitted);
    e.Single("kestrelmoor_hellos_rejected_total", "counter",
             "First messages rejected and their clients closed.", c.hellosRejected);
    e.Single("kestrelmoor_pairs_matched_total", "counter", "Pairs of Players matched.", c.pairsMatched);
    e.Family(
        "kestrelmoor_relays_ended_total", "counter",
        "Pairs that ended: a client left (normally), a send failed, a partner took nothing for the stall "
        "timeout or its drain was given up (failed), or the server closed them (dropped).");
    e.Sample("kestrelmoor_relays_ended_total", c.relaysEndedNormally, "outcome=\"normally\"");
    e.Sample("kestrelmoor_relays_ended_total", c.relaysFailed, "outcome=\"failed\"");
    e.Sample("kestrelmoor_relays_ended_total", c.relaysDropped, "outcome=\"dropped\"");
    e.Single("kestrelmoor_relayed_bytes_total", "counter", "Bytes relayed from one Player to its peer.",
             c.bytesRelayed);

    e.Single("kestrelmoor_connections", "gauge", "Client connections held.", s.connections);
    e.Single("kestrelmoor_players", "gauge", "Players admitted and held.", s.players);
    e.Single("kestrelmoor_waiting_players", "gauge", "Players waiting for a partner.", s.waitingPlayers);
    e.Single("kestrelmoor_pairs", "gauge", "Pairs relaying.", s.relayingPairs);
    e.Single("kestrelmoor_held_back_clients", "gauge",
             "Paired clients not read at the moment because their partner is far behind (flow control).",
             s.heldBack);
    e.Single("kestrelmoor_held_bytes", "gauge", "Bytes held in buffers for clients.", s.bytesHeld);
    if (s.bytesBudget) {
        e.Single("kestrelmoor_held_budget_bytes", "gauge", "The most bytes the server holds for all clients.",
                 *s.bytesBudget);
    }
    if (s.descriptors)
        e.Single("kestrelmoor_open_descriptors", "gauge", "Descriptors the process holds open.",
                 *s.descriptors);
    e.Single("kestrelmoor_uptime_seconds", "gauge", "Seconds since the server started.",
             static_cast<std::uint64_t>(s.uptime.count()));
    return e.text;
}
