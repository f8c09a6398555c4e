#pragma once

#include <QString>

// The one settings file, "settings.ini" in the application-data folder,
// shared by the shell and the user interface's settings groups.
QString settingsFilePath();
