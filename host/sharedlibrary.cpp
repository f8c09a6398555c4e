/*
 * Tests whether a shared library loads from one exact path, and lists the system library folders
 * to look in. The folder list depends on the CPU the program was built for.
 */
#include "host/sharedlibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

bool sharedLibraryLoads(const QString &absolutePath)
{
    // A bare name would let the loader search LD_LIBRARY_PATH and the
    // current folder; only absolute paths are tried.
    if (!QDir::isAbsolutePath(absolutePath) || !QFileInfo(absolutePath).isFile())
        return false;
    // RTLD_LAZY binds functions only when they are first called, so this load tests that the file
    // and the libraries it needs can be mapped, not that every symbol resolves.
    void *handle = dlopen(QFile::encodeName(absolutePath).constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

QStringList systemLibraryFolders()
{
#if defined(__x86_64__)
    const QString triplet = QStringLiteral("x86_64-linux-gnu");
#elif defined(__aarch64__)
    const QString triplet = QStringLiteral("aarch64-linux-gnu");
#elif defined(__i386__)
    const QString triplet = QStringLiteral("i386-linux-gnu");
#else
    const QString triplet;
#endif
    QStringList folders;
    // On any other CPU only the two generic folders remain, /usr/lib64 and then /usr/lib.
    if (!triplet.isEmpty()) {
        folders << QStringLiteral("/usr/lib/") + triplet << QStringLiteral("/lib/") + triplet
                << QStringLiteral("/usr/lib/") + triplet + QStringLiteral("/nvidia/current");
    }
    folders << QStringLiteral("/usr/lib64") << QStringLiteral("/usr/lib");
    return folders;
}
