#pragma once
// Socket notifications and posted commands, delivered to the main window on the GUI thread.

#include "platform/socket.h"

// The main window: on Windows the real window, on Linux the event loop that stands for it.
struct NativeWindow;
using WindowHandle = NativeWindow*;

// Notification kinds, as the GUI thread receives them.
constexpr int kSocketRead = 1;
constexpr int kSocketWrite = 2;
constexpr int kSocketClose = 32;

// Asks for read, write and close notifications of the socket, delivered to the window. Callable from
// any thread.
bool WatchSocket(WindowHandle window, SocketHandle socket);

// Stops the socket's notifications; none drawn for it before this call reaches a later socket.
void UnwatchSocket(WindowHandle window, SocketHandle socket);

// Asks for one more read notification of the socket, after those already due: a read that stopped before
// the socket was drained continues there, fairly behind the other sockets.
void RequestReadNotification(WindowHandle window, SocketHandle socket);

// Asks for a write notification once the socket can take more: output is waiting in its send buffer.
void RequestWriteNotification(WindowHandle window, SocketHandle socket);

// Flow control: no read notification of the socket until resumed (Linux takes its read interest out of the
// loop; Windows keeps posting, and the caller makes no recv, so no further one comes). On resume the socket
// gets a read notification if data waits, and then a close notification if its client has ended the
// stream meanwhile; closeDue says that a close came while paused (Windows posts it only once).
void PauseReadNotifications(WindowHandle window, SocketHandle socket);
void ResumeReadNotifications(WindowHandle window, SocketHandle socket, bool closeDue);

// Queues a command for the window's thread; it arrives like a menu command.
void PostCommand(WindowHandle window, int command);

// Delivers the command to the window's thread every intervalMs milliseconds, like a menu command, for as
// long as the window lives.
void StartCommandTimer(WindowHandle window, int command, int intervalMs);
