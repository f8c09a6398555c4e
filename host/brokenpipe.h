#pragma once

// A write to a peer that has gone (a closed socket or pipe) raises SIGPIPE,
// which ends the whole process unless the signal is blocked or ignored.
// libxcb writes to the X server with plain writev() and cannot ask for the
// write to fail instead, so a capture thread whose X server goes away while
// it writes would take the program down rather than report the lost
// connection and retry. A thread that must outlive its peer blocks the
// signal for itself: its writes then fail with EPIPE, which the library
// reports as a broken connection. Other threads are left as they are.
void blockBrokenPipeSignalOnThisThread();
