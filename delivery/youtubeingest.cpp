/*
 * Decides whether an RTMPS address and stream name may receive the YouTube feed, and which extra
 * authority file a target URL should trust. Each public call reads the environment afresh through
 * endpoint(): with no override the endpoint is YouTube's ingest host on the default port,
 * otherwise a local host and port taken from the test variable. isTarget checks scheme, host,
 * port, user info, query, fragment, path and stream name against that endpoint. caFileFor returns
 * the override's CA file only for a URL aimed at the overridden host and port.
 */
#include "delivery/youtubeingest.h"

#include "core/logcategories.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QtGlobal>

#include <atomic>

namespace youtubeingest {
namespace {

struct Endpoint
{
    QString host;
    // With an override, port holds the override's own port and is compared exactly.
    int port = -1; // -1: no port in the URL, or 443
    QString caFile;
    bool overridden = false;
};

Endpoint endpoint()
{
    const QString override = qEnvironmentVariable("TAVREL_TEST_YOUTUBE_INGEST");
    if (override.isEmpty())
        return {QString::fromLatin1(kHost), -1, {}, false};
    // Without a scheme in front, "localhost:8443" would parse with "localhost" as its scheme.
    const QUrl parsed(QStringLiteral("rtmps://") + override);
    const QString host = parsed.host();
    const int port = parsed.port();
    if (!parsed.isValid() || (host != u"localhost" && host != u"127.0.0.1") || port <= 0 || !parsed.path().isEmpty() ||
        !parsed.userInfo().isEmpty()) {
        // endpoint() runs on the GUI thread through isTarget and on the media worker's thread
        // through caFileFor, so the once-only warning flag is atomic.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            qCWarning(lcPublish, "YouTube: TAVREL_TEST_YOUTUBE_INGEST ignored: only localhost:PORT or 127.0.0.1:PORT");
        return {QString::fromLatin1(kHost), -1, {}, false};
    }
    return {host, port, qEnvironmentVariable("TAVREL_TEST_YOUTUBE_CA_FILE"), true};
}

bool hostMatches(const QString &host, const Endpoint &ingest)
{
    if (host == ingest.host)
        return true;
    // Any name under YouTube's ingest host; a local override names one host.
    return !ingest.overridden && host.endsWith(QLatin1Char('.') + ingest.host);
}

} // namespace

bool isTarget(const QString &address, const QString &streamName)
{
    // The whole name must match: "$" would also match before a final line break.
    static const QRegularExpression kStreamName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,200}")));
    const Endpoint ingest = endpoint();
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != u"rtmps")
        return false;
    if (!hostMatches(url.host(QUrl::FullyDecoded), ingest))
        return false;
    const int port = url.port();
    if (ingest.overridden ? port != ingest.port : (port != -1 && port != 443))
        return false;
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    const QString path = url.path(QUrl::FullyDecoded);
    // Both forms pass; setTarget adds a slash only when the address lacks one.
    if (path != u"/live2" && path != u"/live2/")
        return false;
    return kStreamName.match(streamName).hasMatch();
}

QString caFileFor(const QString &targetUrl)
{
    const Endpoint ingest = endpoint();
    if (!ingest.overridden || ingest.caFile.isEmpty())
        return {};
    const QUrl url(targetUrl);
    if (url.host() != ingest.host || url.port() != ingest.port)
        return {};
    // A relative path is resolved against the process's current directory at the time of this
    // call.
    return QFileInfo(ingest.caFile).absoluteFilePath();
}

} // namespace youtubeingest
