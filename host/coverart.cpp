#include "host/coverart.h"

#include "core/cappedreply.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kTransferTimeoutMs = 2000;
constexpr int kOverallDeadlineMs = 4000;
constexpr int kStopCheckMs = 100;

QByteArray readRegularFile(const QString &path)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer. What was opened
    // is checked afterwards (fstat), so a file swapped after a check by name
    // cannot slip through.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    QByteArray data;
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 1 && info.st_size <= kMaxCoverArtBytes) {
        data.resize(qsizetype(info.st_size));
        qsizetype got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        data.truncate(got);
    }
    ::close(fd);
    return data;
}

QByteArray download(const QUrl &url, const std::atomic<bool> &stop)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    QPointer<QNetworkReply> reply = manager.get(request);
    // Read as it arrives and cut at the cap, whatever the speed: with the
    // body left to Qt's own buffer, an endless image fills memory with the
    // chunks queued for this thread before the cap can be checked.
    CappedReplyBody *reader = CappedReplyBody::attach(reply, kMaxCoverArtBytes);
    bool refused = false;
    QEventLoop loop;
    const auto refuse = [&] {
        refused = true;
        if (reply)
            reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A server that trickles bytes never trips the transfer time-out: the
    // deadline ends it, and a stop request ends it sooner.
    const QDeadlineTimer deadline(kOverallDeadlineMs);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (stop.load() || deadline.hasExpired())
            refuse();
    });
    watch.start(kStopCheckMs);
    if (!reply->isFinished())
        loop.exec();
    watch.stop();
    if (!reply)
        return {};
    const QByteArray data = reader->body();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = !refused && !reader->tooLarge() && reply->error() == QNetworkReply::NoError && httpStatus == 200;
    delete reply;
    return ok ? data : QByteArray();
}

} // namespace

QByteArray readCoverArt(const QString &address, const std::atomic<bool> &stop)
{
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file")) {
        if (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))
            return {};
        return readRegularFile(url.path(QUrl::FullyDecoded));
    }
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return download(url, stop);
    return {};
}
