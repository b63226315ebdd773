#pragma once

#include "platform/posix/event_loop.h"

// SIGINT and SIGTERM (blocked in every thread at start) arrive through a signalfd in the loop and end the
// program exactly as the Exit command does. False when the signalfd cannot be made.
bool WatchTerminationSignals(EventLoop& loop);
