#pragma once

#include <QString>
#include <QStringList>

// Whether a shared library loads from exactly this absolute path (no search
// path is consulted). The library is unloaded again at once.
bool sharedLibraryLoads(const QString &absolutePath);

// The system's own library folders, in the order the loader would use them.
QStringList systemLibraryFolders();
