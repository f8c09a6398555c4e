#pragma once

#include <QString>

#include <functional>

// Losing the X display (the server died, the session ended) makes Xlib and
// Qt's X11 plugin end the process with exit(1), from whichever thread met the
// broken connection, while the capture, encoder and audio threads still run;
// the exit handlers then crash under them. The guard takes over Xlib's I/O
// error handling (host/xlibconnectionloss.h) and watches the log for the
// plugin's "The X11 connection broke …": it stops the workers on the GUI
// thread (which finishes recordings), logs it and ends the process with
// code 1 at once, before any exit handler can run.

// Installs the guard (once; later calls only replace `stopWorkers`). An empty
// function uninstalls nothing but makes the guard exit without stopping.
void installDisplayLossGuard(std::function<void()> stopWorkers);

// Whether a log message is Qt's report of a broken X connection.
bool isDisplayLossMessage(const QString &message);

// How long the GUI thread may take to stop the workers once a loss is seen
// on another thread; then the process ends all the same.
constexpr int kDisplayLossStopWaitMs = 8000;
