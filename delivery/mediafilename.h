#pragma once

#include <QString>

// Claims a new file "<folder>/<stem><suffix>" for a recording or a clip, or
// "<stem>-2<suffix>", "<stem>-3<suffix>", … when that name is taken, so two
// files started in the same second never overwrite each other. The folder is
// created when missing and the file is created empty (exclusively, so another
// writer cannot take the same name in between). Empty on failure, with the
// system's reason in *why when given.
QString claimMediaFile(const QString &folder, const QString &stem, const QString &suffix, QString *why = nullptr);

// Removes a file claimed above when nothing was written into it.
void releaseUnusedMediaFile(const QString &path);

// The user's Videos folder, or the fallback when the system names none.
QString videosFolderOr(const QString &fallback);
