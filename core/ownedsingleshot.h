#pragma once

#include <functional>

class QObject;

// Calls `action` once, `delayMs` from now, unless `owner` is deleted first:
// the timer is owner's child and goes with it.
//
// For what is armed per connection. QTimer::singleShot with a context object
// keeps its timer for the whole delay even once that object is gone; with
// peers that connect and drop as fast as they like, such timers pile up by
// the ten thousand, and every timer the event loop starts, stops or fires
// then costs time in proportion to how many are running.
void singleShotOwnedBy(QObject *owner, int delayMs, std::function<void()> action);
