#pragma once

#include <signal.h>

#include "platform/posix/event_loop.h"

// Sent by the unit's ExecStop= when the stop is the first half of `systemctl restart`: the program puts
// every client and its state in the service manager's descriptor store and ends, and the next start takes
// them back. The first real-time signal glibc leaves to programs is SIGRTMIN; this is the one after it, as
// the unit names it (RTMIN+1).
inline int RestartSignal() {
    return SIGRTMIN + 1;
}

// The signals a service manager and a terminal send, blocked in every thread so that none kills the
// program on the way: SIGINT and SIGTERM end it exactly as the Exit command does, SIGHUP re-reads the
// settings and reopens the log, as daemons do for `systemctl reload`; SIGUSR1 only reopens the log, for
// logrotate, which must not apply an edit of the settings still in progress; SIGUSR2 hands every client
// over to a new run of the installed program, as a binary upgrade is asked of nginx; RestartSignal() keeps
// every client across `systemctl restart`.
void BlockProcessSignals();

// Lets them act as usual again: a program that only answers (--help, --check, --status) ends at Ctrl-C.
void UnblockProcessSignals();

// Takes the blocked signals through a signalfd in the loop and posts their commands. False when the
// signalfd cannot be made.
bool WatchProcessSignals(EventLoop& loop);
