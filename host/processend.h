#pragma once

// Ends the process with `exitCode` once the program has torn down everything
// it owns (its windows, workers and the application object): buffered
// standard output is written out, then the process ends at once, without the
// exit-time destructors of the libraries it loaded.
//
// Those destructors run while threads the program does not own still do
// work, and some of them are not safe then: Qt Multimedia's PulseAudio
// device list disconnects its sound-server connection without the lock of
// the main loop whose thread is still running it, and that thread aborts in
// libpulse ("io_events_please_scan == 0" failed) now and then on a busy
// machine, turning a clean quit into a crash.
[[noreturn]] void endProcess(int exitCode);
