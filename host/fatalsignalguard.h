#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// Last-chance handling of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT, so that a fatal Qt message counts too): writes a text report,
// appends one line to a crash list and optionally starts the program again,
// then lets the signal end the process as it would have without us.
//
// The handler runs inside a process that is already broken: it uses only the
// static buffers filled at installation and async-signal-safe system calls.

// Called once per process, on the crashing thread, inside the signal handler.
// It must be async-signal-safe itself: no allocation, no locks, no Qt.
// Writes the crash-list line (at most `capacity` bytes, its line end
// included) into `line`, stores its length, and returns whether the program
// is to be started again.
using FatalSignalDecision = bool (*)(qint64 nowMs, int signalNumber, char *line, int capacity, int *lineLength);

struct FatalSignalGuardSetup
{
    QByteArray dumpFolder;   // absolute, existing
    QByteArray reportPrefix; // report file: <dumpFolder>/<reportPrefix><crash time in ms><reportSuffix>
    QByteArray reportSuffix;
    QByteArray listFileName;     // crash list in dumpFolder, appended
    QByteArray executable;       // absolute path of the program to start again
    QList<QByteArray> arguments; // for the new process, without the program path
    FatalSignalDecision decide = nullptr;
};

// Copies the setup into fixed buffers and installs the handler. Returns false
// and installs nothing when a path or the argument list does not fit, or when
// a guard is already installed. The alternate signal stack belongs to the
// calling thread; other threads run the handler on their own stacks.
bool installFatalSignalGuard(const FatalSignalGuardSetup &setup);
