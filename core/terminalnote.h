#pragma once

#include <QString>

// Lines for the person at the terminal that started the program, and for no
// file: a link or a password that carries a secret (the phone's pairing
// link, the obs-websocket password), for whoever runs the program without
// looking at its window. They go to standard output only while it is a
// terminal, never through the log: a pipe, a redirect or a desktop
// session's journal would keep them.

// Whether standard output is a terminal. Any thread.
bool standardOutputIsTerminal();

// Writes the line and a line end to standard output when it is a terminal;
// true when it did. Any thread.
bool printOnTerminal(const QString &line);
