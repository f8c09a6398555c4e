#pragma once

#include <QString>

// A settings file of ours holds a few kilobytes. One far larger (a 179 MB
// file of 10 million keys froze the window for minutes, and was written back
// whole) is not read and not written: see settingsFilePath.
constexpr qint64 kMaxSettingsFileBytes = 1024 * 1024;

// The one settings file, "settings.ini" in the application-data folder,
// shared by the shell and the user interface's settings groups.
QString storedSettingsFilePath();

// The file this run reads its settings from and writes them to: the stored
// one, unless that is larger than kMaxSettingsFileBytes. Then it is kept as
// it is, a warning says so (once), and the run uses an empty stand-in in a
// private temporary folder instead: default settings, none of them kept.
QString settingsFilePath();

// Why the settings file at `path` cannot be written, or an empty text when it
// can: a regular file (or none yet) that may be written, in a folder that
// takes new files (settings are saved through a temporary file there).
QString settingsFileWriteProblem(const QString &path);
