#include "handover/state_format.h"

#include <cstring>
#include <set>

#include "platform/text.h"

namespace {

// Eight bytes no other file of ours starts with, then the version.
constexpr char kMagic[8] = {'K', 'S', 'T', 'M', 'H', 'A', 'N', 'D'};

// Integers little-endian and of fixed width, strings behind their length: the successor may be built by
// another compiler, but never for another machine.
class Writer {
  public:
    void Bytes(const void* data, std::size_t length) { out.append(static_cast<const char*>(data), length); }
    void U8(std::uint8_t value) { out.push_back(static_cast<char>(value)); }
    void U32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            U8(static_cast<std::uint8_t>(value >> shift));
    }
    void U64(std::uint64_t value) {
        U32(static_cast<std::uint32_t>(value));
        U32(static_cast<std::uint32_t>(value >> 32));
    }
    void I64(std::int64_t value) { U64(static_cast<std::uint64_t>(value)); }
    void Flag(bool value) { U8(value ? 1 : 0); }
    void Text(std::string_view text) {
        U64(text.size());
        Bytes(text.data(), text.size());
    }
    void Text16(std::u16string_view text) {
        U64(text.size());
        for (char16_t unit : text) {
            U8(static_cast<std::uint8_t>(unit));
            U8(static_cast<std::uint8_t>(unit >> 8));
        }
    }
    void List16(const std::vector<std::u16string>& list) {
        U32(static_cast<std::uint32_t>(list.size()));
        for (const std::u16string& text : list)
            Text16(text);
    }
    std::string out;
};

// Every read checks what is left: once one fails, all that follow fail too, and the caller looks once.
class Reader {
  public:
    explicit Reader(std::string_view in) : in(in) {}
    bool Ok() const { return ok; }
    bool AtEnd() const { return in.empty(); }
    bool Bytes(void* data, std::size_t length) {
        if (!ok || in.size() < length)
            return ok = false;
        std::memcpy(data, in.data(), length);
        in.remove_prefix(length);
        return true;
    }
    std::uint8_t U8() {
        std::uint8_t value = 0;
        Bytes(&value, 1);
        return value;
    }
    std::uint32_t U32() {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8)
            value |= static_cast<std::uint32_t>(U8()) << shift;
        return value;
    }
    std::uint64_t U64() {
        std::uint64_t low = U32();
        return low | static_cast<std::uint64_t>(U32()) << 32;
    }
    std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
    bool Flag() {
        std::uint8_t value = U8();
        if (value > 1)
            ok = false;
        return value == 1;
    }
    // A count of items of at least minimumSize bytes each: one the rest cannot hold is a broken state, and
    // never becomes a huge allocation.
    std::size_t Count(std::size_t minimumSize) {
        std::uint64_t count = U32();
        if (count * minimumSize > in.size())
            ok = false;
        return ok ? static_cast<std::size_t>(count) : 0;
    }
    std::string Text() {
        std::uint64_t length = U64();
        if (!ok || length > in.size()) {
            ok = false;
            return {};
        }
        std::string text(in.substr(0, static_cast<std::size_t>(length)));
        in.remove_prefix(static_cast<std::size_t>(length));
        return text;
    }
    std::u16string Text16() {
        std::uint64_t length = U64();
        if (!ok || length > in.size() / 2) {
            ok = false;
            return {};
        }
        std::u16string text(static_cast<std::size_t>(length), u'\0');
        for (char16_t& unit : text) {
            std::uint8_t low = U8();
            unit = static_cast<char16_t>(low | U8() << 8);
        }
        return text;
    }
    std::vector<std::u16string> List16() {
        std::vector<std::u16string> list(Count(8));
        for (std::u16string& text : list)
            text = Text16();
        return list;
    }

  private:
    std::string_view in;
    bool ok = true;
};

void WriteCounters(Writer& out, const ServerCounters& c) {
    for (std::uint64_t value : {c.hellosAdmitted, c.hellosRejected, c.pairsMatched, c.relaysEndedNormally,
                                c.relaysFailed, c.relaysDropped, c.bytesRelayed})
        out.U64(value);
}

void ReadCounters(Reader& in, ServerCounters& c) {
    for (std::uint64_t* value : {&c.hellosAdmitted, &c.hellosRejected, &c.pairsMatched,
                                 &c.relaysEndedNormally, &c.relaysFailed, &c.relaysDropped, &c.bytesRelayed})
        *value = in.U64();
}

void WriteConnection(Writer& out, const ConnectionRecord& c) {
    out.U32(c.descriptor);
    out.U32(c.peerIpv4);
    out.I64(c.acceptedAgoMs);
    out.Text(c.unread);
    out.Text(c.pending);
    for (bool flag : {c.endsOnNul, c.admitted, c.paired, c.draining, c.settlesRelay, c.shutDown, c.peerEnded,
                      c.readPaused, c.closeDeferred})
        out.Flag(flag);
    out.I64(c.outputProgressAgoMs);
    out.I64(c.partialMessageAgoMs);
}

void ReadConnection(Reader& in, ConnectionRecord& c) {
    c.descriptor = in.U32();
    c.peerIpv4 = in.U32();
    c.acceptedAgoMs = in.I64();
    c.unread = in.Text();
    c.pending = in.Text();
    for (bool* flag : {&c.endsOnNul, &c.admitted, &c.paired, &c.draining, &c.settlesRelay, &c.shutDown,
                       &c.peerEnded, &c.readPaused, &c.closeDeferred})
        *flag = in.Flag();
    c.outputProgressAgoMs = in.I64();
    c.partialMessageAgoMs = in.I64();
}

void WritePlayer(Writer& out, const PlayerRecord& p) {
    out.U32(p.descriptor);
    out.U32(p.matchKey);
    out.U32(p.version);
    out.U32(p.reserved);
    out.Text16(p.name);
    out.List16(p.allowList);
    out.List16(p.denyList);
    for (bool flag : {p.noWait, p.attachable, p.waiting})
        out.Flag(flag);
    out.I64(p.sinceNsSinceEpoch);
    out.U64(p.relayedBytes);
    out.U32(static_cast<std::uint32_t>(p.peer));
    out.U32(static_cast<std::uint32_t>(p.attached.size()));
    for (std::uint32_t attached : p.attached)
        out.U32(attached);
}

void ReadPlayer(Reader& in, PlayerRecord& p) {
    p.descriptor = in.U32();
    p.matchKey = in.U32();
    p.version = in.U32();
    p.reserved = in.U32();
    p.name = in.Text16();
    p.allowList = in.List16();
    p.denyList = in.List16();
    for (bool* flag : {&p.noWait, &p.attachable, &p.waiting})
        *flag = in.Flag();
    p.sinceNsSinceEpoch = in.I64();
    p.relayedBytes = in.U64();
    p.peer = static_cast<std::int32_t>(in.U32());
    p.attached.resize(in.Count(4));
    for (std::uint32_t& attached : p.attached)
        attached = in.U32();
}

// Each descriptor is named once, each Player stands on a connection of its own, and the links between
// Players agree: a state that says otherwise did not come from a program of ours.
bool Consistent(const HandoverRecord& record, std::size_t descriptorCount, std::u16string& failure) {
    std::set<std::uint32_t> named;
    auto name = [&](std::int64_t index) {
        return index >= 0 && static_cast<std::size_t>(index) < descriptorCount &&
               named.insert(static_cast<std::uint32_t>(index)).second;
    };
    bool ok = name(record.server.listener) && (record.logDescriptor == -1 || name(record.logDescriptor));
    std::set<std::uint32_t> connections;
    for (const ConnectionRecord& c : record.server.connections) {
        ok = ok && name(c.descriptor);
        connections.insert(c.descriptor);
    }
    if (!ok || named.size() != descriptorCount) {
        failure = u"the state names " + FromNarrow(std::to_string(named.size())) + u" descriptors, but " +
                  FromNarrow(std::to_string(descriptorCount)) + u" came with it";
        return false;
    }
    std::set<std::uint32_t> standing;
    const std::vector<PlayerRecord>& players = record.players;
    for (std::size_t i = 0; i < players.size(); ++i) {
        const PlayerRecord& p = players[i];
        bool linksAgree = connections.count(p.descriptor) == 1 && standing.insert(p.descriptor).second;
        if (p.peer >= 0) {
            linksAgree = linksAgree && static_cast<std::size_t>(p.peer) < players.size() &&
                         static_cast<std::size_t>(p.peer) != i &&
                         players[static_cast<std::size_t>(p.peer)].peer == static_cast<std::int32_t>(i) &&
                         !p.waiting;
        } else {
            linksAgree = linksAgree && p.peer == -1;
        }
        for (std::uint32_t attached : p.attached)
            linksAgree = linksAgree && attached < players.size() && attached != i;
        if (!linksAgree) {
            failure = u"the state's Players do not agree with its connections";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string EncodeHandoverState(const HandoverRecord& record) {
    Writer out;
    out.Bytes(kMagic, sizeof kMagic);
    out.U32(kHandoverFormatVersion);
    WriteCounters(out, record.counters);
    out.I64(record.uptimeMs);
    out.U32(static_cast<std::uint32_t>(record.logDescriptor));
    const ServerRecord& server = record.server;
    out.U32(server.listener);
    out.U32(server.port);
    out.U64(server.acceptedCount);
    for (std::uint64_t refused : server.refusedCounts)
        out.U64(refused);
    out.U32(static_cast<std::uint32_t>(server.connections.size()));
    for (const ConnectionRecord& connection : server.connections)
        WriteConnection(out, connection);
    out.U32(static_cast<std::uint32_t>(record.players.size()));
    for (const PlayerRecord& player : record.players)
        WritePlayer(out, player);
    return out.out;
}

bool DecodeHandoverState(std::string_view bytes, std::size_t descriptorCount, HandoverRecord& record,
                         std::u16string& failure) {
    Reader in(bytes);
    char magic[sizeof kMagic];
    if (!in.Bytes(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
        failure = u"what came is not a hand-over state";
        return false;
    }
    std::uint32_t version = in.U32();
    if (in.Ok() && version != kHandoverFormatVersion) {
        failure = u"the state's format version " + FromNarrow(std::to_string(version)) +
                  u" is not one this program knows (it knows " +
                  FromNarrow(std::to_string(kHandoverFormatVersion)) + u")";
        return false;
    }
    HandoverRecord taken;
    ReadCounters(in, taken.counters);
    taken.uptimeMs = in.I64();
    taken.logDescriptor = static_cast<std::int32_t>(in.U32());
    ServerRecord& server = taken.server;
    server.listener = in.U32();
    std::uint32_t port = in.U32();
    server.port = static_cast<std::uint16_t>(port);
    server.acceptedCount = in.U64();
    for (std::uint64_t& refused : server.refusedCounts)
        refused = in.U64();
    server.connections.resize(in.Count(40));
    for (ConnectionRecord& connection : server.connections)
        ReadConnection(in, connection);
    taken.players.resize(in.Count(40));
    for (PlayerRecord& player : taken.players)
        ReadPlayer(in, player);
    if (!in.Ok() || !in.AtEnd() || port == 0 || port > 0xffff) {
        failure = in.Ok() && in.AtEnd() ? u"the state names no port" : u"the state is cut short or malformed";
        return false;
    }
    if (!Consistent(taken, descriptorCount, failure))
        return false;
    record = std::move(taken);
    return true;
}
