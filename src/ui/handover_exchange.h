#pragma once
// The hand-over between two runs of the Linux program, all or nothing: the running program starts its
// successor, passes it every socket and the state, and gives up its sockets only once the successor says it
// has taken over; a successor that cannot start, cannot read the state or does not answer within a few
// seconds changes nothing, and the reason is said. The whole exchange runs on the loop's thread, so nothing
// is handled while the state is on its way.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "handover/state_records.h"

// The running program's side. True once the successor has taken over: this program holds no client any
// more and is to end without its Stop line. The channel stays open (channel) until this process ends, which
// tells the successor that it is gone; a service manager is to be told the successor's process id.
bool HandOverToSuccessor(Application& application, const std::vector<std::string>& arguments, int& channel,
                         pid_t& successorPid, std::string& failure);

// The successor's side, before its Application is made: the state from the channel, read and checked.
// nullptr with the reason, which has been sent back, when it cannot be taken over.
std::unique_ptr<HandedOver> ReceivePredecessorState(int channel, std::string& failure);

// The successor's side once its Application has listened: takes the clients over, says so, starts accepting
// and waits (briefly) for the predecessor to be gone. False, with the reason sent back, when listening
// failed: the predecessor then serves on.
bool CompleteTakeOver(Application& application, int channel, std::string& failure);
