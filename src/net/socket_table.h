#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "platform/socket.h"

// Records owned per socket and found by the socket's value. Every relayed read looks up two connections and
// a player, so the lookup is one load from an array indexed by the value: socket values are small (a
// descriptor; a Windows handle value), and a hash table's bucket and node cost cache misses that showed in
// the relay's CPU per round trip once hundreds of pairs were in play. The array grows to the largest value
// held; a value beyond kDirectLimit is kept in an ordered map instead, so no odd handle value can make the
// array large.
template <typename T>
class SocketTable {
  public:
    static constexpr SocketHandle kDirectLimit = SocketHandle{1} << 20;

    T* Find(SocketHandle socket) const {
        if (socket < direct.size())
            return direct[socket].get();
        if (socket < kDirectLimit)
            return nullptr;
        auto found = beyond.find(socket);
        return found == beyond.end() ? nullptr : found->second.get();
    }

    // Enters the record for the socket and gives back the one it replaces, if any.
    std::unique_ptr<T> Put(SocketHandle socket, std::unique_ptr<T> record) {
        std::unique_ptr<T>& slot = Slot(socket);
        if (slot == nullptr)
            ++count;
        std::swap(slot, record);
        return record;
    }

    // Removes the socket's record and gives it to the caller; nullptr when it had none.
    std::unique_ptr<T> Take(SocketHandle socket) {
        std::unique_ptr<T> taken;
        if (socket < direct.size()) {
            taken = std::move(direct[socket]);
        } else if (auto found = beyond.find(socket); found != beyond.end()) {
            taken = std::move(found->second);
            beyond.erase(found);
        }
        if (taken != nullptr)
            --count;
        return taken;
    }

    std::size_t Size() const { return count; }

    // The sockets that have a record, in ascending order: a snapshot, so the caller may remove as it goes.
    std::vector<SocketHandle> Sockets() const {
        std::vector<SocketHandle> sockets;
        sockets.reserve(count);
        for (SocketHandle socket = 0; socket < direct.size(); ++socket) {
            if (direct[socket] != nullptr)
                sockets.push_back(socket);
        }
        for (const auto& entry : beyond)
            sockets.push_back(entry.first);
        return sockets;
    }

    void Clear() {
        direct.clear();
        beyond.clear();
        count = 0;
    }

  private:
    std::unique_ptr<T>& Slot(SocketHandle socket) {
        if (socket >= kDirectLimit)
            return beyond[socket];
        if (socket >= direct.size())
            direct.resize(static_cast<std::size_t>(socket) + 1);
        return direct[socket];
    }

    std::vector<std::unique_ptr<T>> direct;
    std::map<SocketHandle, std::unique_ptr<T>> beyond;
    std::size_t count = 0;
};
