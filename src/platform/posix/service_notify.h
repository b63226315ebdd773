#pragma once
// Telling a service manager what the server is doing: the notification protocol systemd speaks for
// Type=notify units, one datagram of "NAME=value" lines to the socket it names in $NOTIFY_SOCKET. Written
// here rather than linked from libsystemd: it is one sendto, and the program must also run where no
// systemd is installed.

#include <cstdint>
#include <string>

// Whether a service manager asked for notifications ($NOTIFY_SOCKET is set).
bool ServiceManagerListens();

// Sends the lines; false when no service manager listens or the datagram could not be sent.
bool NotifyServiceManager(const std::string& state);

// Puts a copy of the descriptor in the manager's store under the name, to be given back at the service's
// next start. FDPOLL=0: the manager is not to drop a client's socket from the store when it hangs up, which
// would leave the state naming a descriptor that is not there.
bool StoreWithServiceManager(int fd, const std::string& name);

// Takes the descriptors of that name out of the manager's store.
bool RemoveFromServiceManager(const std::string& name);

// Waits until the manager has handled every datagram sent before (its BARRIER=1 protocol), at most the
// time given: what a process says just before it ends must not race its exit. False when it did not
// answer in time or nothing listens.
bool AwaitServiceManager(int timeoutMilliseconds);

// The interval the manager wants to hear WATCHDOG=1 within ($WATCHDOG_USEC, when $WATCHDOG_PID is unset or
// names this process); 0 when it watches nothing.
std::uint64_t WatchdogMicroseconds();

// RELOADING=1 with the monotonic time the reload began, as the manager requires to tell this reload's
// READY=1 from an earlier one.
std::string ReloadingState();
