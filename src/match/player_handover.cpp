#include "match/player.h"

PlayerRecord Player::Capture() const {
    PlayerRecord record;
    record.matchKey = matchKey;
    record.version = version;
    record.reserved = reserved;
    record.name = name.value_or(u"");
    record.allowList = allowList;
    record.denyList = denyList;
    record.noWait = noWait;
    record.attachable = attachable;
    record.sinceNsSinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    record.relayedBytes = relayedBytes;
    return record;
}

void Player::Restore(SocketHandle socket, const PlayerRecord& record) {
    clientSocket = socket;
    matchKey = record.matchKey;
    version = record.version;
    reserved = record.reserved;
    name = record.name;
    allowList = record.allowList;
    denyList = record.denyList;
    noWait = record.noWait;
    attachable = record.attachable;
    since =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(record.sinceNsSinceEpoch)));
    relayedBytes = record.relayedBytes;
}
