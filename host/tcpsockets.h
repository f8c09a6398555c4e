#pragma once

#include <QtGlobal>

// The two things the application's small servers ask of the system's TCP
// beyond what Qt offers.

// Bytes the kernel holds for a connected socket that nobody has read yet
// (FIONREAD); 0 when there are none or the question cannot be asked. Lets a
// server tell a peer whose request has arrived but is still queued for the
// event loop from one that has sent nothing at all.
qint64 unreadSocketBytes(qintptr descriptor);

// Makes a listening socket hand over a connection only once its first bytes
// have arrived, or after about `seconds` without any (Linux's
// TCP_DEFER_ACCEPT): connections that are opened and left silent then wait
// in the kernel instead of taking the server's slots and descriptors, and a
// client that sends its request at once is never behind them. False when
// the system refuses (the server then works as before).
bool deferAcceptUntilData(qintptr listeningDescriptor, int seconds);
