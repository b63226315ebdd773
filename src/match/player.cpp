#include "match/player.h"

#include <algorithm>

#include "net/socket_server.h"

namespace {

constexpr std::uint32_t kMinimumClientVersion = 0x01000300;
constexpr std::size_t kNamePosition = 28;
constexpr int kNameLimit = 32;
constexpr int kListLimit = 64;

bool IsSpace(char16_t unit) {
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r');
}

int HexDigit(char16_t unit) {
    if (unit >= u'0' && unit <= u'9')
        return unit - u'0';
    if (unit >= u'a' && unit <= u'f')
        return unit - u'a' + 10;
    if (unit >= u'A' && unit <= u'F')
        return unit - u'A' + 10;
    return -1;
}

// The C library's wcstoul in base 16 over a short field: white space, a sign, an optional 0x, then digits
// up to the first other unit.
std::uint32_t ParseUnsignedHex(std::u16string_view field) {
    std::size_t i = 0;
    while (i < field.size() && IsSpace(field[i]))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == u'+' || field[i] == u'-')) {
        negative = field[i] == u'-';
        ++i;
    }
    if (i + 1 < field.size() && field[i] == u'0' && (field[i + 1] == u'x' || field[i + 1] == u'X') &&
        i + 2 < field.size() && HexDigit(field[i + 2]) >= 0) {
        i += 2;
    }
    std::uint32_t value = 0;
    for (; i < field.size() && HexDigit(field[i]) >= 0; ++i)
        value = value * 16 + HexDigit(field[i]);
    return negative ? 0u - value : value;
}

bool Contains(const std::vector<std::u16string>& list, std::u16string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

Player::Player(SocketHandle socket, std::u16string_view helloBody) : clientSocket(socket) {
    if (!ParseHello(helloBody))
        name.reset();
}

int Player::DecodeCount(char16_t unit, int limit) {
    if (limit > 0 && unit > limit)
        return -1;
    return static_cast<int>(unit) - 1;
}

std::uint32_t Player::ReadHexField(std::u16string_view body, std::size_t position, std::size_t length) {
    if (!(position + 8 < length))
        return 0;
    return ParseUnsignedHex(body.substr(position, 8));
}

bool Player::ParseHello(std::u16string_view body) {
    std::size_t length = std::min(body.find(u'\0'), body.size());
    matchKey = ReadHexField(body, 0, length);
    version = ReadHexField(body, 8, length);
    if (version < kMinimumClientVersion)
        return false;
    reserved = ReadHexField(body, 16, length);
    if (!(kNamePosition < length))
        return false;

    int nameLength = DecodeCount(body[24], kNameLimit);
    int allowCount = DecodeCount(body[25], kListLimit);
    int denyCount = DecodeCount(body[26], kListLimit);
    int flags = DecodeCount(body[27], 0);
    if (nameLength < 0 || allowCount < 0 || denyCount < 0 || flags < 0)
        return false;
    noWait = (flags & 1) != 0;
    attachable = (flags & 2) != 0;

    // A name declared longer than the body is kept shortened; the read position still moves past it.
    name =
        std::u16string(body.substr(kNamePosition, std::min<std::size_t>(nameLength, length - kNamePosition)));
    std::size_t position = kNamePosition + nameLength;
    return ReadList(body, length, position, allowCount, allowList) &&
           ReadList(body, length, position, denyCount, denyList);
}

bool Player::ReadList(std::u16string_view body, std::size_t length, std::size_t& position, int entries,
                      std::vector<std::u16string>& list) {
    for (int i = 0; i < entries; ++i) {
        if (position >= length)
            return false;
        int entryLength = DecodeCount(body[position], kNameLimit);
        if (entryLength < 0)
            return false;
        ++position;
        if (position + entryLength > length)
            return false;
        list.emplace_back(body.substr(position, entryLength));
        position += entryLength;
    }
    return true;
}

bool Player::AllowsName(std::u16string_view other) const {
    return Contains(allowList, other);
}

bool Player::DeniesName(std::u16string_view other) const {
    return Contains(denyList, other);
}

bool Player::IsCompatible(const Player& other) const {
    const std::u16string& mine = *name;
    const std::u16string& theirs = *other.name;
    return matchKey == other.matchKey && !DeniesName(theirs) && !other.DeniesName(mine) &&
           (allowList.empty() || AllowsName(theirs)) && (other.allowList.empty() || other.AllowsName(mine));
}

void Player::Attach(Player* other) {
    attached.insert(other);
    other->attachedTo.insert(this);
}

void Player::ReleaseAttached(SocketServer& server) {
    for (Player* dropped : attached) {
        server.Close(dropped->clientSocket, SocketServer::CloseKind::kOrderly);
        dropped->attachedTo.erase(this);
        dropped->Unlink();
        delete dropped;
    }
    attached.clear();
}

void Player::Unlink() {
    for (Player* holder : attachedTo)
        holder->attached.erase(this);
    for (Player* held : attached)
        held->attachedTo.erase(this);
    attachedTo.clear();
    attached.clear();
}
