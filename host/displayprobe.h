#pragma once

// Whether the X server named by DISPLAY still accepts connections, asked
// with two system calls and no Xlib, so that a crash handler can ask it.
// A relaunched copy of the program would die at once without its display.

// Reads DISPLAY into a fixed buffer. Call once, before any handler may ask.
void prepareDisplayProbe();

// True only when a local display was named at preparation and nothing
// listens on its socket any more; false when it answers, when no display or
// a remote one was named, or when the question cannot be asked.
// Async-signal-safe.
bool displayGone() noexcept;
