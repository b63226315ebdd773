#pragma once
// Starting the program that takes over from this one: the installed program as it is now (an upgrade has
// replaced the file this process was started from), with this process's arguments, one end of the
// hand-over channel and nothing else of ours.

#include <sys/types.h>

#include <string>
#include <vector>

// The environment variable that tells a starting program which descriptor is its hand-over channel.
constexpr const char* kHandoverChannelVariable = "KESTRELMOOR_HANDOVER_FD";

// Starts the successor with the channel's other end; its process id, or -1 with the reason.
pid_t StartSuccessor(const std::vector<std::string>& arguments, int channel, std::string& failure);

// The descriptor of the channel from the predecessor, or -1 when this program was started by hand or by a
// service manager; the variable is removed so that nothing this program starts inherits it.
int TakeHandoverChannel();

// Ends a successor that did not take over and collects it. Its copies of the sockets close with it: the
// clients see nothing.
void EndSuccessor(pid_t successor);
