#pragma once

#include <QString>
#include <QtGlobal>

// The process-wide log: "tavrelstream.log" in the application-data folder,
// one redacted, time-stamped line per Qt message from any thread.

// Rotates (above 5 MiB) and opens the log, then installs logMessageHandler.
// When the file cannot be opened, installs a handler that still redacts and
// writes to standard error, so no secret reaches the console in the clear.
// While running, the log moves to its ".1" name (replacing the older one)
// as soon as it is over 5 MiB (a folder in that place is moved aside, see
// StoredFile::rotate), and lines that repeat are limited as LogThrottle
// says, with a count of what was left out.
void openLogFile();

// Same, with an explicit folder; used by openLogFile and by tests.
bool openLogFileIn(const QString &folder);

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Writes the counts of left-out lines that are due; a flood's count then
// reaches the log even when nothing else is logged after it. Any thread.
void flushLogCounts();

// One formatted line without its line end: "hh:mm:ss.zzz L file:line text".
QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message);

constexpr qint64 kLogRotateBytes = 5 * 1024 * 1024;
