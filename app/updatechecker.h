#pragma once

#include <QCryptographicHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;

// Checks the update feed for a newer version and, on request, downloads the
// archive it names, verifies its SHA-256 digest and keeps it in the user's
// Downloads folder. The program never opens or runs the archive; it can only
// show it in the file manager.
//
// The feed is TAVREL_UPDATE_URL, else the setting "updates/feedUrl". This
// build names none of its own: without either, updates come with the
// package manager, nothing is ever asked of the network, and check() and
// openDownloadPage() say so or do nothing.
class UpdateChecker : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT FINAL)
    Q_PROPERTY(QString manifestUrl READ manifestUrl CONSTANT FINAL)
    Q_PROPERTY(QString state READ state NOTIFY changed FINAL)
    Q_PROPERTY(QString status READ status NOTIFY changed FINAL)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY changed FINAL)
    Q_PROPERTY(QString notes READ notes NOTIFY changed FINAL)
    Q_PROPERTY(double progress READ progress NOTIFY changed FINAL)
    Q_PROPERTY(QString downloadedFile READ downloadedFile NOTIFY changed FINAL)
    // Where the check stands, beside `state`, its text: decisions read this.
    Q_PROPERTY(Stage stage READ stage NOTIFY changed FINAL)
    // Whether a feed is set; without one updates come with the package manager.
    Q_PROPERTY(bool feedConfigured READ feedConfigured CONSTANT FINAL)

signals:
    void changed();

public:
    Q_INVOKABLE void check();
    Q_INVOKABLE void download();
    Q_INVOKABLE void revealDownload();
    Q_INVOKABLE void openDownloadPage();

    // One for each text of `state`, in the same order.
    enum class Stage { Idle, Checking, Current, Available, Downloading, Ready, Error };
    Q_ENUM(Stage)

    static inline const QString kFeedSettingKey = QStringLiteral("updates/feedUrl");

    explicit UpdateChecker(QObject *parent = nullptr);
    ~UpdateChecker() override;

    QString currentVersion() const;
    QString manifestUrl() const { return m_manifestUrl.toString(); }
    QString state() const;
    Stage stage() const { return m_stage; }
    bool feedConfigured() const { return !m_manifestUrl.isEmpty(); }
    QString status() const { return m_status; }
    QString latestVersion() const;
    QString notes() const;
    double progress() const { return m_progress; }
    QString downloadedFile() const { return m_downloadedFile; }

    struct Limits
    {
        int manifestTimeoutMs = 15000; // no data moving for this long ends the request
        // The whole check, however the feed trickles its bytes: then it
        // fails, and the user may check again.
        int manifestDeadlineMs = 30000;
        int archiveTimeoutMs = 60000;
        qint64 maxManifestBytes = 1024 * 1024;
        qint64 maxArchiveBytes = qint64(1024) * 1024 * 1024;
    };
    // Tests shorten the limits; the product keeps the defaults.
    void setLimits(const Limits &limits) { m_limits = limits; }

    // A version is one to four numbers of at most this many digits each
    // (so it always compares and always fits a line); the notes are shown
    // cut to outsidetext::kReleaseNotesMaxChars.
    static constexpr int kMaxVersionPartDigits = 9;

    // The manifest, or an empty object and the first reason it was rejected.
    static QJsonObject validateManifest(const QByteArray &body, const QUrl &manifestUrl, QString *reason);
    // Negative, zero or positive as version a is older, equal or newer than b.
    static int compareVersions(const QString &a, const QString &b);
    // The file name the archive is saved under; never a path.
    static QString archiveFileName(const QUrl &archiveUrl, const QString &version);

private:
    void setStateStatus(Stage stage, const QString &status);
    void onManifestReply(QNetworkReply *reply);
    void onArchiveData(QNetworkReply *reply);
    void onDownloadFinished(QNetworkReply *reply);
    void discardArchive();

    QNetworkAccessManager *m_network; // child
    QPointer<QNetworkReply> m_reply;  // the request in flight, if any
    QUrl m_manifestUrl;               // empty: no feed
    QJsonObject m_manifest;
    // Of the manifest, as they are shown: the version checked, the notes cut.
    QString m_latestVersion;
    QString m_notes;
    bool m_checkTimedOut = false; // the check's deadline ended its request
    Stage m_stage = Stage::Idle;
    QString m_status;
    double m_progress = 0;
    QString m_downloadedFile;
    Limits m_limits;

    // The archive being received: written under a temporary name beside its
    // final place and renamed only once its digest matched.
    enum class ArchiveFault { None, TooLarge, NotWritten };
    std::unique_ptr<QSaveFile> m_archive;
    QString m_archiveFolder;
    QCryptographicHash m_archiveHash{QCryptographicHash::Sha256};
    qint64 m_archiveBytes = 0;
    ArchiveFault m_archiveFault = ArchiveFault::None;
};
