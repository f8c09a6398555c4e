/*
 * Maps a local path to a file URL; an empty path stays empty.
 */
#include "app/fileurls.h"

QUrl FileUrls::fromLocalPath(const QString &path)
{
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}
