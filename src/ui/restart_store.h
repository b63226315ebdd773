#pragma once
// Keeping every client across `systemctl restart`. A restart is a stop and then a start: the manager ends
// every process of the service, and only its descriptor store outlives them. So when the unit's ExecStop=
// says the stop is a restart's, the program puts a copy of every descriptor it would hand a successor in
// that store, and the state (the hand-over's format) in a memfd beside them, and ends without a word to
// any client. The next start finds them among the descriptors passed to it, takes them over exactly as a
// successor does, and empties the store before it says it is ready. A stop that is not a restart's stores
// nothing and ends everything with the Stop line.

#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "handover/state_records.h"

// The stopping program's side. True once every descriptor and the state are in the store and the manager
// has taken them in: this program holds no client any more and is to end without its Stop line. False
// with the reason when anything could not be stored: what was stored is taken out again and the program
// serves on.
bool StoreForRestart(Application& application, std::string& failure);

// What a start found in the store.
struct StoredRestart {
    // The state with its descriptors in the order it names them; nullptr when nothing was stored or the
    // state was refused. A refused state keeps only the listening socket, still holding the clients that
    // wait to be accepted (the store holds the port, so binding it again would fail): a fresh start serves
    // on it.
    std::unique_ptr<HandedOver> state;
    // Every name in the store, to be taken out once this start has taken what it wants.
    std::vector<std::string> names;
};

// Takes what a program before this one stored; failure says why a stored state was refused.
StoredRestart TakeStoredRestart(std::string& failure);

// Takes every name out of the store and waits until the manager has done so.
void EmptyStore(const std::vector<std::string>& names);
