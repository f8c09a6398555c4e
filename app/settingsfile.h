#pragma once

#include <QString>

// The one settings file, "settings.ini" in the application-data folder,
// shared by the shell and the user interface's settings groups.
QString settingsFilePath();

// Why the settings file at `path` cannot be written, or an empty text when it
// can: a regular file (or none yet) that may be written, in a folder that
// takes new files (settings are saved through a temporary file there).
QString settingsFileWriteProblem(const QString &path);
