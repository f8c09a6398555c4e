#pragma once

#include <QByteArray>
#include <QString>

// Whether the X display can be opened: empty when it can, else why not.
// `display` as in DISPLAY (empty: DISPLAY itself). Asked before the toolkit
// opens it, whose own failure ends the process with an abort and no trace
// in the log.
QString x11DisplayOpenError(const QByteArray &display);
