#pragma once

// What a process that serves sockets needs before its first socket: descriptors 0 to 2 taken (the program
// uses the value 0 for "no socket"), SIGPIPE ignored (a send to a reset peer fails instead of killing the
// process), and the soft descriptor limit raised to the hard one (one descriptor per client).
void PrepareSocketProcess();
