#pragma once

#include <QString>

// When its connection to the X server breaks, Xlib calls the process's I/O
// error handler and then ends the process with exit(), on whichever thread
// met the broken connection first; Qt's own handler does the same. exit()
// runs the process's exit handlers under threads that still work, and the
// scene graph's render thread, stuck there, would hold up the GUI thread
// that waits for it to synchronise the next frame.
//
// This layer takes over the I/O error handler. `lost` is called on the thread
// that met the broken connection, with the reason and whether it may return.
// It may return only for Qt's own connection (the one the render thread
// draws through): Xlib then goes on with the dead connection, whose calls
// fail at once, and the thread carries on. For any other connection, Xlib
// would call exit() after `lost` returned, so it must not return.
using XlibConnectionLost = void (*)(const QString &why, bool mayReturn);

// Needs the QGuiApplication. False when it does not run on X11 through Xlib
// (nothing is installed then).
bool installXlibConnectionLossHandler(XlibConnectionLost lost);
