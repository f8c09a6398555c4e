#pragma once

#include "capture/framesink.h"

class QObject;

// Registers a frame sink keyed by owner on a frame source (the monitor
// capture), or removes owner's sink when sink is empty. False when source is
// not a frame source. Call it on the GUI thread, never from inside a sink.
bool setFrameSinkOn(QObject *source, QObject *owner, FrameSink sink);
