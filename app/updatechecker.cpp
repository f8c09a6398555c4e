/*
 * Checks an update feed for a newer version and downloads the archive it names. check() fetches
 * the manifest with a size cap, a transfer timeout and a deadline for the whole check;
 * onManifestReply validates it with validateManifest and compares its version with the running one
 * to reach Available or Current. download() runs only in Available: it streams the archive through
 * a SHA-256 hash into a QSaveFile, and onDownloadFinished commits the file only when no fault was
 * recorded and the digest matches the manifest's. m_reply is the single request in flight, and the
 * data and finish handlers ignore any reply that is no longer it. setStateStatus moves the stage
 * and emits changed().
 */
#include "app/updatechecker.h"

#include "app/settingsfile.h"
#include "core/cappedreply.h"
#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "core/ownedsingleshot.h"
#include "host/filemanagerreveal.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>

namespace {

// Shown by check() when feedConfigured() is false, in place of any network request.
const QString kNoFeedText = QStringLiteral("Updates come with your package manager: this build checks no update feed");

QString downloadFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Falls back to the temporary folder when the platform reports no Downloads location.
    return downloads.isEmpty() ? QDir::tempPath() : downloads;
}

// The feed's address: TAVREL_UPDATE_URL, else the setting. Empty when
// neither names one; a setting that is no http(s) address with a host is
// said once in the log and not used.
QUrl feedAddress()
{
    // The environment wins, and its address is taken as parsed, without the scheme and host checks
    // the setting gets below.
    const QString fromEnvironment = qEnvironmentVariable("TAVREL_UPDATE_URL");
    if (!fromEnvironment.isEmpty())
        return QUrl(fromEnvironment, QUrl::TolerantMode);
    // Read only by the constructor, so m_manifestUrl stays fixed for the object's life, which is
    // why the feed properties are CONSTANT.
    const QString setting =
        QSettings(settingsFilePath(), QSettings::IniFormat).value(UpdateChecker::kFeedSettingKey).toString().trimmed();
    if (setting.isEmpty())
        return {};
    const QUrl url(setting, QUrl::TolerantMode);
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") || url.host().isEmpty()) {
        // The logged value is cut to 200 characters, so a long or pasted setting cannot flood the
        // log.
        qCWarning(lcShell, "settings: %s is no http(s) address (%s); no update feed is used",
                  qUtf8Printable(UpdateChecker::kFeedSettingKey), qUtf8Printable(setting.left(200)));
        return {};
    }
    return url;
}

} // namespace

UpdateChecker::UpdateChecker(QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_manifestUrl(feedAddress())
{
}

UpdateChecker::~UpdateChecker()
{
    // Ends a transfer in flight before the half-written temporary file goes.
    if (m_reply) {
        // Disconnected first so that the finished signal abort() raises does not run the reply
        // handlers on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

QString UpdateChecker::currentVersion() const
{
    const QString version = QCoreApplication::applicationVersion();
    // With no application version set, any feed version with a nonzero part compares as newer.
    return version.isEmpty() ? QStringLiteral("0.0.0") : version;
}

QString UpdateChecker::latestVersion() const
{
    return m_latestVersion;
}

QString UpdateChecker::notes() const
{
    return m_notes;
}

QString UpdateChecker::state() const
{
    static const QString names[] = {
        QStringLiteral("idle"),      QStringLiteral("checking"),    QStringLiteral("current"),
        QStringLiteral("available"), QStringLiteral("downloading"), QStringLiteral("ready"),
        QStringLiteral("error"),
    };
    // Indexed by the Stage value, so this array must keep the enum's order and gain a name
    // whenever a stage is added.
    return names[int(m_stage)];
}

void UpdateChecker::setStateStatus(Stage stage, const QString &status)
{
    m_stage = stage;
    // It may quote the server (an error's reason phrase).
    m_status = outsidetext::status(status);
    emit changed();
}

void UpdateChecker::check()
{
    // Only one request at a time: while a check or download is in flight, check() does nothing and
    // leaves the status as it is.
    if (m_reply)
        return;
    if (!feedConfigured()) {
        setStateStatus(Stage::Idle, kNoFeedText);
        return;
    }
    setStateStatus(Stage::Checking, QStringLiteral("Checking %1…").arg(m_manifestUrl.host()));

    QNetworkRequest request(m_manifestUrl);
    // Forces a network fetch, so a cached manifest cannot hide a newer release.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(m_limits.manifestTimeoutMs);
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    // Cleared for each check, so an earlier deadline cannot label this check as timed out.
    m_checkTimedOut = false;
    // Read as it arrives and cut at the cap, however fast the server sends.
    CappedReplyBody::attach(reply, m_limits.maxManifestBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onManifestReply(reply); });
    // The transfer timeout only notices a feed that stops: one that sends a
    // byte now and then would keep the check going for hours.
    singleShotOwnedBy(reply, m_limits.manifestDeadlineMs, [this, reply] {
        // A deadline left from a reply that is no longer in flight does nothing.
        if (reply != m_reply)
            return;
        // Set before abort(), because onManifestReply tests this flag ahead of the reply's error
        // and so reports the deadline rather than a cancelled request.
        m_checkTimedOut = true;
        reply->abort();
    });
}

void UpdateChecker::onManifestReply(QNetworkReply *reply)
{
    // Queued for deletion before the staleness test, so a superseded reply is freed as well.
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_reply = nullptr;

    CappedReplyBody *body = CappedReplyBody::of(reply);
    // Tested first, so a body over the cap is reported as too large whatever else became of the
    // reply.
    if (body->tooLarge()) {
        setStateStatus(Stage::Error,
                       QStringLiteral("Update manifest rejected: %1").arg(QStringLiteral("manifest is too large")));
        return;
    }
    if (m_checkTimedOut) {
        // The deadline is shown in whole seconds: 30000 ms reads "30 s".
        setStateStatus(Stage::Error, QStringLiteral("Could not reach the update server (no whole answer within %1 s)")
                                         .arg(m_limits.manifestDeadlineMs / 1000));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        setStateStatus(Stage::Error,
                       QStringLiteral("Could not reach the update server (%1)").arg(reply->errorString()));
        return;
    }
    QString reason;
    const QJsonObject manifest = validateManifest(body->body(), m_manifestUrl, &reason);
    if (manifest.isEmpty()) {
        setStateStatus(Stage::Error, QStringLiteral("Update manifest rejected: %1").arg(reason));
        return;
    }
    m_manifest = manifest;
    // Checked to be short by validateManifest; the notes are the feed's
    // text of any length under the manifest's cap, cut before the window
    // lays them out.
    m_latestVersion = manifest.value(QStringLiteral("version")).toString();
    m_notes = outsidetext::releaseNotes(manifest.value(QStringLiteral("notes")).toString());
    const QString version = latestVersion();
    // Only a strictly newer version is offered; "1.2" against "1.2.0" compares equal and reads as
    // up to date.
    if (compareVersions(version, currentVersion()) > 0)
        setStateStatus(Stage::Available,
                       QStringLiteral("Version %1 is available (you have %2)").arg(version, currentVersion()));
    else
        setStateStatus(Stage::Current, QStringLiteral("You're up to date (%1)").arg(currentVersion()));
}

void UpdateChecker::download()
{
    // A download needs a finished check that found a newer version, and no request in flight.
    if (m_reply || m_stage != Stage::Available)
        return;
    // validateManifest has already required this URL to be https on the manifest's host.
    const QUrl archiveUrl(m_manifest.value(QStringLiteral("url")).toString());
    const QString version = latestVersion();
    m_progress = 0;
    setStateStatus(Stage::Downloading, QStringLiteral("Downloading %1…").arg(version));

    m_archiveFolder = downloadFolder();
    // The result of mkpath is not checked; a folder that could not be made shows up as the open
    // failure below.
    QDir().mkpath(m_archiveFolder);
    // archiveFileName keeps this to a bare file name inside the download folder.
    m_archive = std::make_unique<QSaveFile>(QDir(m_archiveFolder).filePath(archiveFileName(archiveUrl, version)));
    if (!m_archive->open(QIODevice::WriteOnly)) {
        m_archive.reset();
        setStateStatus(Stage::Error, QStringLiteral("Could not save the download to %1").arg(m_archiveFolder));
        return;
    }
    // The hash, byte count and fault are reset for each download, so a retry after a failed one
    // starts clean.
    m_archiveHash.reset();
    m_archiveBytes = 0;
    m_archiveFault = ArchiveFault::None;

    QNetworkRequest request(archiveUrl);
    request.setTransferTimeout(m_limits.archiveTimeoutMs);
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onArchiveData(reply); });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64, qint64 total) {
        // Aborts early when the announced total already exceeds the cap; when the total is
        // unknown, onArchiveData's own count enforces the cap.
        if (total > m_limits.maxArchiveBytes) {
            m_archiveFault = ArchiveFault::TooLarge;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onDownloadFinished(reply); });
}

void UpdateChecker::onArchiveData(QNetworkReply *reply)
{
    // Once a fault is recorded or the file has been dropped, chunks still buffered in the reply
    // are ignored.
    if (reply != m_reply || m_archiveFault != ArchiveFault::None || !m_archive)
        return;
    // Streamed through the hash into the temporary file, so memory stays flat whatever the feed sends.
    const QByteArray chunk = reply->readAll();
    m_archiveBytes += chunk.size();
    // Counted before hashing and writing, so bytes beyond the cap never reach the disk.
    if (m_archiveBytes > m_limits.maxArchiveBytes) {
        m_archiveFault = ArchiveFault::TooLarge;
        reply->abort();
        return;
    }
    m_archiveHash.addData(chunk);
    if (m_archive->write(chunk) != chunk.size()) {
        m_archiveFault = ArchiveFault::NotWritten;
        reply->abort();
        return;
    }
    // Counted here, not from downloadProgress: Qt reports that at most every
    // 100 ms, so bytes that came in one burst before a stall never showed.
    // A step of a thousandth keeps a large archive from re-running every
    // binding on each chunk.
    const qint64 total = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    // Without a Content-Length header the value is 0, so progress stays where it is until Ready
    // sets it to 1.
    if (total <= 0)
        return;
    const double progress = std::min(1.0, double(m_archiveBytes) / double(total));
    // For a 10 MB total, changed() fires about every 10 KB; the second test makes sure 1.0 is
    // reported even when the last step is smaller, as from 0.9995.
    if (progress - m_progress >= 0.001 || (progress == 1.0 && m_progress < 1.0)) {
        m_progress = progress;
        emit changed();
    }
}

void UpdateChecker::discardArchive()
{
    if (m_archive) {
        m_archive->cancelWriting();
        m_archive.reset(); // removes the temporary file
    }
}

void UpdateChecker::onDownloadFinished(QNetworkReply *reply)
{
    // Queued for deletion before the staleness test, as in onManifestReply.
    reply->deleteLater();
    if (reply != m_reply)
        return;
    if (reply->error() == QNetworkReply::NoError)
        onArchiveData(reply); // whatever arrived after the last readyRead
    // Cleared only after the final read, because onArchiveData ignores any reply that is not
    // m_reply.
    m_reply = nullptr;
    const QString version = latestVersion();

    // Faults are tested before the reply's error, because the abort() each fault caused leaves the
    // reply with a cancellation error.
    if (m_archiveFault == ArchiveFault::TooLarge) {
        discardArchive();
        setStateStatus(Stage::Error, QStringLiteral("Download was larger than %1 MB and was discarded")
                                         .arg(m_limits.maxArchiveBytes / (1024 * 1024)));
        return;
    }
    if (m_archiveFault == ArchiveFault::NotWritten) {
        discardArchive();
        setStateStatus(Stage::Error, QStringLiteral("Could not save the download to %1").arg(m_archiveFolder));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        discardArchive();
        // A network failure returns to Available so download() may be tried again; faults and a
        // checksum mismatch end in Error.
        setStateStatus(Stage::Available, QStringLiteral("Download failed (%1); try again").arg(reply->errorString()));
        return;
    }
    const QByteArray digest = m_archiveHash.result().toHex();
    // Case-insensitive because toHex() gives lowercase while the manifest's pattern also accepts
    // uppercase hex.
    if (QString::fromLatin1(digest).compare(m_manifest.value(QStringLiteral("sha256")).toString(),
                                            Qt::CaseInsensitive) != 0) {
        discardArchive();
        setStateStatus(Stage::Error, QStringLiteral("Download did not match its checksum and was discarded"));
        return;
    }
    // The name is taken before commit() and reset(), which end the file object.
    const QString path = m_archive->fileName();
    // commit() renames the temporary file into place; when it fails, nothing is kept under the
    // final name.
    const bool saved = m_archive->commit();
    m_archive.reset();
    if (!saved) {
        setStateStatus(Stage::Error, QStringLiteral("Could not save the download to %1").arg(m_archiveFolder));
        return;
    }
    m_downloadedFile = QFileInfo(path).absoluteFilePath();
    m_progress = 1;
    setStateStatus(Stage::Ready, QStringLiteral("Version %1 downloaded and verified").arg(version));
}

void UpdateChecker::revealDownload()
{
    // Does nothing until a download has been verified and saved.
    if (!m_downloadedFile.isEmpty())
        revealInFileManager(m_downloadedFile, this);
}

void UpdateChecker::openDownloadPage()
{
    // Without a feed there is no page of ours to open.
    if (!feedConfigured())
        return;
    QUrl page = m_manifestUrl;
    const QString path = page.path();
    // Keeps the manifest's folder: "/feed/latest.json" becomes "/feed/"; a path with no slash
    // gives lastIndexOf -1, clamped to 0, so the result is "/".
    page.setPath(path.left(qMax(0, path.lastIndexOf(u'/'))) + u'/');
    QDesktopServices::openUrl(page);
}

QJsonObject UpdateChecker::validateManifest(const QByteArray &body, const QUrl &manifestUrl, QString *reason)
{
    // Anchored at the very end: a plain "$" would also accept a trailing
    // line break. A few digits a part: a version of a million digits would
    // reach the window whole.
    static const QRegularExpression versionPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d{1,%1}(\\.\\d{1,%1}){0,3}").arg(kMaxVersionPartDigits)));
    // Four parts of nine digits plus three dots make 39 characters, tested before the pattern is
    // run.
    constexpr qsizetype kMaxVersionChars = 4 * kMaxVersionPartDigits + 3;
    static const QRegularExpression digestPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{64}")));
    // The reason pointer may be null; the result alone then tells acceptance.
    const auto reject = [reason](const char *why) {
        if (reason)
            *reason = QString::fromLatin1(why);
        return QJsonObject();
    };

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Valid JSON that is not an object, such as an array, is rejected here as well.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return reject("manifest is not JSON");
    const QJsonObject manifest = document.object();
    // A version that is not a string reads as empty and fails the pattern.
    const QString version = manifest.value(QStringLiteral("version")).toString();
    if (version.size() > kMaxVersionChars || !versionPattern.match(version).hasMatch())
        return reject("bad version");
    const QUrl archiveUrl(manifest.value(QStringLiteral("url")).toString());
    // The archive must be https even when the feed itself is fetched over http.
    if (!archiveUrl.isValid() || archiveUrl.scheme() != u"https")
        return reject("download must be https");
    // Only the host is compared, case-insensitively; the scheme and port may differ.
    if (archiveUrl.host().compare(manifestUrl.host(), Qt::CaseInsensitive) != 0)
        return reject("download host differs from manifest host");
    // An absent digest and one of the wrong length or characters both give "missing sha256".
    if (!digestPattern.match(manifest.value(QStringLiteral("sha256")).toString()).hasMatch())
        return reject("missing sha256");
    if (reason)
        reason->clear();
    return manifest;
}

int UpdateChecker::compareVersions(const QString &a, const QString &b)
{
    // Example: "1.10" against "1.9" compares 1 with 1, then 10 with 9, and returns 1; a missing or
    // non-numeric part counts as 0.
    const QStringList left = a.trimmed().split(u'.');
    const QStringList right = b.trimmed().split(u'.');
    const auto part = [](const QStringList &parts, qsizetype i) {
        bool ok = false;
        const qulonglong value = i < parts.size() ? parts.at(i).toULongLong(&ok) : 0;
        return ok ? value : 0;
    };
    for (qsizetype i = 0; i < qMax(left.size(), right.size()); ++i) {
        const qulonglong l = part(left, i);
        const qulonglong r = part(right, i);
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

QString UpdateChecker::archiveFileName(const QUrl &archiveUrl, const QString &version)
{
    // Fully decoded so that an encoded slash such as "%2F" shows up as "/" and is refused; a
    // refused name gives a fallback such as "TavrelStream-2.1.zip" for version 2.1.
    const QString name = archiveUrl.fileName(QUrl::FullyDecoded);
    // A name that is a folder reference, or names another folder, is not used as given.
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(u'\\'))
        return QStringLiteral("TavrelStream-%1.zip").arg(version);
    return name;
}
