#pragma once

#include <QString>

class QObject;

// Shows a file selected in the desktop's file manager through the
// freedesktop.org file-manager interface on the session bus
// (org.freedesktop.FileManager1.ShowItems). When no file manager answers,
// the containing folder is opened with the desktop's default handler
// instead. Asynchronous; `context` owns the pending call.
void revealInFileManager(const QString &filePath, QObject *context);
