#include "host/forwardingpage.h"

#include "core/privatefilewrite.h"
#include "host/privatefolder.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A folder that no other user can read or change: made or closed to 0700,
// and this user's own.
bool privateFolder(const QString &folder, QString *why)
{
    if (folder.isEmpty()) {
        *why = QStringLiteral("no folder");
        return false;
    }
    const PrivateFolder::State state = PrivateFolder::prepare(folder);
    if (!state.exists || !state.error.isEmpty()) {
        *why = state.error;
        return false;
    }
    if (state.ownedByOther) {
        *why = QStringLiteral("%1 belongs to another user").arg(folder);
        return false;
    }
    return true;
}

// Pages a run that ended early left behind. A page younger than that may
// still be on its way to another instance's browser.
void removeStalePages(const QString &folder)
{
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-ForwardingPage::kStaleAfterSeconds);
    const QFileInfoList pages =
        QDir(folder).entryInfoList({QLatin1String(ForwardingPage::kNamePrefix) + QLatin1String("*.html")},
                                   QDir::Files | QDir::System | QDir::Hidden);
    for (const QFileInfo &page : pages) {
        if (page.lastModified().toUTC() < staleBefore)
            QFile::remove(page.filePath());
    }
}

// A meta refresh, which browsers follow from a local page to the web, and a
// link for one that does not.
QByteArray pageFor(const QUrl &target, const QString &title)
{
    const QString address = QString::fromUtf8(target.toEncoded()).toHtmlEscaped();
    return QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\">"
                          "<meta name=\"referrer\" content=\"no-referrer\">"
                          "<meta http-equiv=\"refresh\" content=\"0;url=%1\"><title>%2</title></head>"
                          "<body><p>Opening <a href=\"%1\">the sign-in page</a>&hellip;</p></body></html>\n")
        .arg(address, title.toHtmlEscaped())
        .toUtf8();
}

// A new file of this user's alone, never through a link, never over another.
bool writeNewPrivateFile(const QString &path, const QByteArray &bytes, QString *why)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *why = QStringLiteral("cannot create %1: %2").arg(path, qt_error_string(errno));
        return false;
    }
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAllToDescriptor(fd, bytes);
    const int error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(native.constData());
        *why = QStringLiteral("cannot write %1: %2").arg(path, qt_error_string(error));
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<ForwardingPage> ForwardingPage::create(const QUrl &target, const QString &title, QString *why)
{
    // The runtime folder first: it lives in memory and goes with the session.
    const QString folders[] = {QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation),
                               QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)};
    QStringList problems;
    const QByteArray page = pageFor(target, title);
    for (const QString &folder : folders) {
        QString problem;
        if (!privateFolder(folder, &problem)) {
            problems << problem;
            continue;
        }
        removeStalePages(folder);
        quint32 random[4];
        QRandomGenerator::system()->fillRange(random);
        const QString path =
            folder + u'/' + QLatin1String(kNamePrefix) +
            QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex()) +
            QStringLiteral(".html");
        if (writeNewPrivateFile(path, page, &problem))
            return std::unique_ptr<ForwardingPage>(new ForwardingPage(path));
        problems << problem;
    }
    if (why)
        *why = problems.join(QStringLiteral("; "));
    return nullptr;
}

ForwardingPage::~ForwardingPage()
{
    QFile::remove(m_path);
}

void ForwardingPage::open() const
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(m_path));
}
