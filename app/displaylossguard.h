#pragma once

#include <QString>

#include <functional>

// Losing the X display (the server died, the session ended) is announced by
// Qt's X11 plugin with the warning "The X11 connection broke …", after which
// the plugin ends the process with exit(1) while the capture, encoder and
// audio threads still run; the exit handlers then crash under them. The
// guard chains the message handler to see that warning first: it stops the
// workers on the GUI thread (which finishes recordings), logs it and ends the
// process with code 1 at once, before any exit handler can run.

// Installs the guard (once; later calls only replace `stopWorkers`). An empty
// function uninstalls nothing but makes the guard exit without stopping.
void installDisplayLossGuard(std::function<void()> stopWorkers);

// Whether a log message is Qt's report of a broken X connection.
bool isDisplayLossMessage(const QString &message);

// Waited for when the display loss is seen on another thread than the GUI's.
constexpr int kDisplayLossStopWaitMs = 8000;
