// The update checker against a local HTTPS feed on loopback, whose test
// certificate authority is made here with OpenSSL and trusted only by this
// process; plus the manifest, version and file-name rules as tables.

#include "app/settingsfile.h"
#include "app/updatechecker.h"
#include "core/outsidetext.h"
#include "tests/endlesshttp.h"
#include "tests/testpki.h"
#include "tests/updatefeedstandin.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <thread>

namespace {

// Stands in for the desktop's file manager on the session bus.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Gathers every URI passed to ShowItems across all calls, in arrival order, so a test can
    // compare against the exact list it expects; a second reveal would show up as a second entry.
    QStringList shown;
public slots:
    // Exported through ExportAllSlots, so the D-Bus method name and signature come straight from
    // this slot; the capitalised name and the two string arguments must match the FileManager1
    // call for it to reach this object.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown += uris;
    }
};

// Receives what the checker hands to the desktop's default handlers.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by the method name handed to setUrlHandler, so the slot must
    // keep the name "open" and take a single QUrl.
    void open(const QUrl &url) { opened.append(url); }
};

// Lower-case hex, 64 characters for any input, including empty data; manifestFor upper-cases it
// when asked.
QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Fills size / 4 random 32-bit words, so 1024 bytes take 256 words; every size passed in this file
// is a multiple of four.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// An unreadable or absent file yields the marker text rather than an empty array, so comparing it
// with expected contents fails visibly instead of matching an empty expectation.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// True only if the file opened and every byte was written. WriteOnly truncates an existing file,
// and the parent folder is not created, so writing into a missing folder fails.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The manifest route on the feed server, also appended to the feed's base URL when the environment
// is set up; the archive path's last part is the file name the download tests expect under
// Downloads.
const QByteArray kManifestPath = "/download/latest.json";
const QByteArray kArchivePath = "/download/TavrelStream-0.2.0.zip";

} // namespace

// Each test builds its own UpdateChecker. The temporary home, the certificate authority and the
// feed server are shared by all tests and made once in initTestCase, while init resets routes and
// the Downloads folder before every test.
class TestUpdateChecker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void downloadIsVerifiedAndKept();
    void wrongDigestLeavesNoFile();
    void stalledTransferIsNetworkError_data();
    void stalledTransferIsNetworkError();
    void oversizedArchiveIsDiscarded_data();
    void oversizedArchiveIsDiscarded();
    void checkOutcome_data();
    void checkOutcome();
    void endlessManifestIsCutWhileTheGuiThreadStands();
    void tricklingFeedMeetsTheDeadline();
    void longNotesAreCut();
    void untrustedServerIsRefused();
    void rejectedManifestKeepsPrevious();
    void requestsInFlightAndStateGuard();
    void revealUsesFileManager();
    void revealFallsBackToFolder();
    void downloadPageIsManifestFolder();
    void feedAddress_data();
    void feedAddress();
    void manifestRules_data();
    void manifestRules();
    void versionRule_data();
    void versionRule();
    void archiveFileName_data();
    void archiveFileName();

private:
    // Builds a manifest whose url points at this feed server's path and whose sha256 is the digest
    // of the given bytes. The notes are always "Faster start-up", which later tests compare
    // against. upperCaseDigest lets one test show that digest case does not matter.
    QByteArray manifestFor(const QString &version, const QByteArray &archive, const QByteArray &path = kArchivePath,
                           bool upperCaseDigest = false) const;
    // Drives a fresh checker through check and download with a 64 KiB archive. It returns false if
    // either the "available" wait or the "ready" wait runs out after 10 s.
    bool reachReady(UpdateChecker &checker);
    QString downloads() const { return m_home.filePath(QStringLiteral("Downloads")); }
    // Hidden entries are listed too, so a dot-named leftover from an unfinished download would
    // still be counted.
    QStringList downloadedNames() const { return QDir(downloads()).entryList(QDir::Files | QDir::Hidden); }

    // Removed with everything in it when the test object is destroyed at the end of the run.
    QTemporaryDir m_home;
    TestPki m_pki;
    FeedServer m_feed;
    // Default limits except for the two transfer timeouts, which initTestCase cuts to one second;
    // tests that need a stall noticed quickly copy these.
    UpdateChecker::Limits m_fastLimits;
};

QByteArray TestUpdateChecker::manifestFor(const QString &version, const QByteArray &archive, const QByteArray &path,
                                          bool upperCaseDigest) const
{
    const QByteArray digest = upperCaseDigest ? sha256Hex(archive).toUpper() : sha256Hex(archive);
    return QJsonDocument(QJsonObject{{"version", version},
                                     {"url", m_feed.url(QString::fromLatin1(path))},
                                     {"sha256", QString::fromLatin1(digest)},
                                     {"notes", "Faster start-up"}})
        .toJson();
}

// The order matters: the environment must be in place before any UpdateChecker is built, and the
// feed URL can only be exported once the server is listening, because the URL carries its port. A
// failed QVERIFY here stops the whole run.
void TestUpdateChecker::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Downloads resolve under a home of our own, where no user-dirs file points elsewhere.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // Configuration lookups that follow XDG_CONFIG_HOME stay inside the temporary home, so the
    // settings written by feedAddress touch no real user file.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("config"))));
    // The version every status message compares against, for example "you have 0.1.0", and the one
    // the "current" outcomes equal.
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));

    // A certificate authority of our own and a server certificate for 127.0.0.1 signed by it.
    QString why;
    QVERIFY2(m_pki.create(&why), qPrintable(why));
    // From here on, the feed's certificate verifies against this process's trust.
    // untrustedServerIsRefused later swaps in a configuration with no authorities to see the
    // handshake fail.
    m_pki.trustOnlyThisAuthority();

    QVERIFY(m_feed.start(m_pki.serverConfiguration()));
    // Points the checker at this server's manifest; feedAddress and the endless-manifest test
    // change this variable and put it back.
    qputenv("TAVREL_UPDATE_URL", m_feed.url(QString::fromLatin1(kManifestPath)).toUtf8());

    // One second each, so a stalled manifest or archive ends well inside the 10 s waits of the
    // tests.
    m_fastLimits.manifestTimeoutMs = 1000;
    m_fastLimits.archiveTimeoutMs = 1000;
}

void TestUpdateChecker::init()
{
    // Clears the routes so an answer set by one test never serves the next.
    m_feed.clearRoutes();
    // Removing Downloads lets tests assert that the folder does not exist and that nothing was
    // left behind.
    QDir(downloads()).removeRecursively();
}

bool TestUpdateChecker::reachReady(UpdateChecker &checker)
{
    const QByteArray archive = randomBytes(64 * 1024);
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.2.0"), archive)});
    m_feed.setRoute(kArchivePath, {archive});
    checker.check();
    // The checker's state is compared as text, so the QString is compared with a UTF-16 literal
    // here.
    if (!QTest::qWaitFor([&] { return checker.state() == u"available"; }, 10000))
        return false;
    checker.download();
    return QTest::qWaitFor([&] { return checker.state() == u"ready"; }, 10000);
}

void TestUpdateChecker::downloadIsVerifiedAndKept()
{
    // 3 MiB is large enough for several progress updates. The manifest carries the digest in upper
    // case, so acceptance also shows that digest comparison ignores case.
    const QByteArray archive = randomBytes(3 * 1024 * 1024);
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.2.0"), archive, kArchivePath, true)});
    m_feed.setRoute(kArchivePath, {archive});

    UpdateChecker checker;
    QCOMPARE(checker.state(), QStringLiteral("idle"));
    QCOMPARE(checker.currentVersion(), QStringLiteral("0.1.0"));
    checker.check();
    // The state turns "checking" as soon as check() returns, before any network event has run.
    QCOMPARE(checker.state(), QStringLiteral("checking"));
    // The status names the host taken from the feed URL, here 127.0.0.1.
    QCOMPARE(checker.status(), QStringLiteral("Checking 127.0.0.1…"));
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("available"), 10000);
    QCOMPARE(checker.status(), QStringLiteral("Version 0.2.0 is available (you have 0.1.0)"));
    QCOMPARE(checker.latestVersion(), QStringLiteral("0.2.0"));
    QCOMPARE(checker.notes(), QStringLiteral("Faster start-up"));

    // A missing Downloads folder is made; the user's older copy of that name is replaced.
    QVERIFY(!QFileInfo::exists(downloads()));
    // Records the progress on every changed signal. Below, the list must hold more than two values
    // and never go down.
    QList<double> progress;
    connect(&checker, &UpdateChecker::changed, this, [&] { progress.append(checker.progress()); });
    checker.download();
    QCOMPARE(checker.state(), QStringLiteral("downloading"));
    QCOMPARE(checker.status(), QStringLiteral("Downloading 0.2.0…"));
    // writeFile does not create folders, so this succeeding proves download() made Downloads
    // before returning. The final contents then equal the archive, which shows the older file of
    // that name was replaced.
    QVERIFY(writeFile(QDir(downloads()).filePath(QStringLiteral("TavrelStream-0.2.0.zip")), "an older copy"));
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("ready"), 20000);

    QCOMPARE(checker.status(), QStringLiteral("Version 0.2.0 downloaded and verified"));
    const QString expectedPath = QDir(downloads()).filePath(QStringLiteral("TavrelStream-0.2.0.zip"));
    QCOMPARE(checker.downloadedFile(), expectedPath);
    QVERIFY(readFile(expectedPath) == archive);
    // The only entry is the archive itself, so no partial or temporary file remains beside it.
    QCOMPARE(downloadedNames(), QStringList{QStringLiteral("TavrelStream-0.2.0.zip")}); // no temporary left
    QCOMPARE(checker.progress(), 1.0);
    QVERIFY(progress.size() > 2);
    QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
    // The archive was requested exactly once.
    QCOMPARE(m_feed.hits(kArchivePath), 1);
}

void TestUpdateChecker::wrongDigestLeavesNoFile()
{
    const QByteArray archive = randomBytes(256 * 1024);
    // The digest is taken over different bytes, so the 256 KiB that arrive can never match it.
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.2.0"), "some other archive")});
    m_feed.setRoute(kArchivePath, {archive});
    // A file of the archive's name already exists. The test expects it to survive the mismatch
    // byte for byte, so nothing may reach that name before the digest is verified.
    QVERIFY(QDir().mkpath(downloads()));
    const QString usersFile = QDir(downloads()).filePath(QStringLiteral("TavrelStream-0.2.0.zip"));
    QVERIFY(writeFile(usersFile, "the user's own file"));

    UpdateChecker checker;
    checker.check();
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("available"), 10000);
    checker.download();
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("error"), 10000);
    QCOMPARE(checker.status(), QStringLiteral("Download did not match its checksum and was discarded"));
    QVERIFY(checker.downloadedFile().isEmpty());
    QCOMPARE(readFile(usersFile), QByteArray("the user's own file"));
    QCOMPARE(downloadedNames(), QStringList{QStringLiteral("TavrelStream-0.2.0.zip")});
}

// In the "manifest" row the check itself stalls and ends in "error". In the "archive" row the
// download stalls and the checker falls back to "available", so the user can try again. Each
// status is matched by its start and end only, because the middle carries the network error text.
void TestUpdateChecker::stalledTransferIsNetworkError_data()
{
    QTest::addColumn<bool>("manifestStalls");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("statusStart");
    QTest::addColumn<QString>("statusEnd");
    QTest::addRow("manifest") << true << "error"
                              << "Could not reach the update server ("
                              << ")";
    QTest::addRow("archive") << false << "available"
                             << "Download failed ("
                             << "); try again";
}

void TestUpdateChecker::stalledTransferIsNetworkError()
{
    QFETCH(bool, manifestStalls);
    QFETCH(QString, state);
    QFETCH(QString, statusStart);
    QFETCH(QString, statusEnd);
    const QByteArray archive = randomBytes(128 * 1024);
    const QByteArray manifest = manifestFor(QStringLiteral("0.2.0"), archive);
    // The third Route value is -1 where the transfer should run through and a small count where it
    // should stall. The archive route stalls in both rows, but in the manifest row it is never
    // requested.
    m_feed.setRoute(kManifestPath, {manifest, 200, manifestStalls ? 10 : -1});
    m_feed.setRoute(kArchivePath, {archive, 200, 1000});

    UpdateChecker checker;
    // With the one-second timeouts, each stall surfaces long before the 10 s wait ends.
    checker.setLimits(m_fastLimits);
    checker.check();
    if (!manifestStalls) {
        QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("available"), 10000);
        checker.download();
    }
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), state, 10000);
    QVERIFY2(checker.status().startsWith(statusStart) && checker.status().endsWith(statusEnd),
             qPrintable(checker.status()));
    // A stalled download leaves no partial file in Downloads.
    QVERIFY(downloadedNames().isEmpty());

    if (!manifestStalls) { // the user may try again, and it can succeed
        // Same checker, now with a route that runs through: the retry from "available" must reach
        // "ready" with the full archive.
        m_feed.setRoute(kArchivePath, {archive});
        checker.download();
        QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("ready"), 10000);
        QVERIFY(readFile(checker.downloadedFile()) == archive);
    }
}

void TestUpdateChecker::oversizedArchiveIsDiscarded_data()
{
    QTest::addColumn<bool>("announceLength");
    QTest::addRow("length announced") << true;
    QTest::addRow("length not announced") << false;
}

void TestUpdateChecker::oversizedArchiveIsDiscarded()
{
    QFETCH(bool, announceLength);
    const QByteArray archive = randomBytes(2 * 1024 * 1024);
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.2.0"), archive)});
    // The fourth Route value decides whether the size is announced up front. Both rows must fail
    // the same way, whether the length is known before the body arrives or only as the bytes come
    // in.
    m_feed.setRoute(kArchivePath, {archive, 200, -1, announceLength});

    UpdateChecker checker;
    UpdateChecker::Limits limits;
    // 1 MiB, half the 2 MiB archive. The status shows 1048576 bytes as "1 MB".
    limits.maxArchiveBytes = 1024 * 1024;
    checker.setLimits(limits);
    checker.check();
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("available"), 10000);
    checker.download();
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("error"), 10000);
    QCOMPARE(checker.status(), QStringLiteral("Download was larger than 1 MB and was discarded"));
    QVERIFY(downloadedNames().isEmpty());
}

void TestUpdateChecker::checkOutcome_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("status");
    const auto manifest = [](const char *version) {
        return QJsonDocument(QJsonObject{{"version", version},
                                         {"url", "https://127.0.0.1/download/a.zip"},
                                         {"sha256", QString(64, u'a')}})
            .toJson();
    };
    // Shared by the same-version and older rows: a manifest no newer than 0.1.0 reports "current".
    const QString upToDate = QStringLiteral("You're up to date (0.1.0)");
    QTest::addRow("same version") << manifest("0.1.0") << 200 << "current" << upToDate;
    QTest::addRow("patch newer") << manifest("0.1.1") << 200 << "available"
                                 << "Version 0.1.1 is available (you have 0.1.0)";
    QTest::addRow("shorter but newer") << manifest("0.2") << 200 << "available"
                                       << "Version 0.2 is available (you have 0.1.0)";
    QTest::addRow("older") << manifest("0.0.9") << 200 << "current" << upToDate;
    QTest::addRow("one part") << manifest("1") << 200 << "available"
                              << "Version 1 is available (you have 0.1.0)";
    QTest::addRow("five parts") << manifest("1.2.3.4.5") << 200 << "error"
                                << "Update manifest rejected: bad version";
    QTest::addRow("not JSON") << QByteArray("<html>") << 200 << "error"
                              << "Update manifest rejected: manifest is not JSON";
    // 2 MiB of spaces, more than the manifest's 1 MB cap, is rejected for size before any JSON
    // parsing.
    QTest::addRow("huge manifest") << QByteArray(2 * 1024 * 1024, ' ') << 200 << "error"
                                   << "Update manifest rejected: manifest is too large";
    // An HTTP 500 is reported as an unreachable server. Only the start of Qt's transfer error text
    // is fixed, so checkOutcome matches status prefixes.
    QTest::addRow("server error") << manifest("9.0") << 500 << "error"
                                  << "Could not reach the update server (Error transferring";
}

void TestUpdateChecker::checkOutcome()
{
    QFETCH(QByteArray, body);
    QFETCH(int, httpStatus);
    QFETCH(QString, state);
    QFETCH(QString, status);
    m_feed.setRoute(kManifestPath, {body, httpStatus});
    UpdateChecker checker;
    checker.check();
    // The state is compared only once it has left "checking", so a row that expects "error" fails
    // clearly instead of timing out.
    QTRY_VERIFY_WITH_TIMEOUT(checker.state() != u"checking", 10000);
    QCOMPARE(checker.state(), state);
    QVERIFY2(checker.status().startsWith(status), qPrintable(checker.status()));
}

// A manifest without end, sent as fast as loopback takes it while the GUI
// thread stands still: the read stops near the cap instead of taking in
// whatever arrives until the GUI thread runs again.
void TestUpdateChecker::endlessManifestIsCutWhileTheGuiThreadStands()
{
    // A JSON string that is opened and never closed, with up to 4 GiB (4 << 30) to send. The 300
    // ms delay before the answer lets the sleep below begin before the first body byte.
    EndlessHttp::Reply endless;
    endless.start = R"({"version":"9.0","notes":")";
    endless.limitBytes = qint64(4) << 30;
    endless.answerDelayMs = 300;
    EndlessHttp server(endless);
    QVERIFY(server.listen());
    // The variable points at this server only while the checker is built and is restored before
    // check(). The test relies on the checker taking its feed address at construction.
    const QByteArray feed = qgetenv("TAVREL_UPDATE_URL");
    qputenv("TAVREL_UPDATE_URL", (server.url() + QString::fromLatin1(kManifestPath)).toUtf8());
    UpdateChecker checker;
    qputenv("TAVREL_UPDATE_URL", feed);
    checker.check();
    // Stands still from before the answer begins until long after.
    QTRY_VERIFY(server.requestsRead() >= 1);
    // Blocks this thread's event loop for 2 s, so no checker slot runs meanwhile. Only a limit
    // applied while data arrives can hold the read near the cap.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    QTRY_VERIFY_WITH_TIMEOUT(checker.state() != u"checking", 10000);
    QCOMPARE(checker.state(), QStringLiteral("error"));
    QCOMPARE(checker.status(), QStringLiteral("Update manifest rejected: manifest is too large"));
    // Once the client has let go: the 1 MB cap, and what loopback's socket buffers hold beyond it.
    const bool ended = QTest::qWaitFor([&] { return server.idle(); }, 10000);
    // 16 MiB leaves room for the cap plus buffered data, yet is far below the 4 GiB the server
    // would send to a reader that never stops.
    QVERIFY2(ended && server.sentBytes() < 16 * 1024 * 1024, qPrintable(QString::number(server.sentBytes())));
}

// A feed that sends a byte now and then never trips the transfer timeout;
// the check's deadline ends it, and the user can check again.
void TestUpdateChecker::tricklingFeedMeetsTheDeadline()
{
    const QByteArray archive = randomBytes(1024);
    // One byte every 200 ms keeps the transfer moving, so the one-second transfer timeout from
    // m_fastLimits never fires. Only the 3000 ms deadline for the whole answer ends the check.
    FeedServer::Route trickle{manifestFor(QStringLiteral("0.2.0"), archive)};
    trickle.trickleEveryMs = 200;
    m_feed.setRoute(kManifestPath, trickle);
    UpdateChecker checker;
    UpdateChecker::Limits limits = m_fastLimits;
    limits.manifestDeadlineMs = 3000;
    checker.setLimits(limits);
    QElapsedTimer clock;
    clock.start();
    checker.check();
    QTRY_VERIFY_WITH_TIMEOUT(checker.stage() != UpdateChecker::Stage::Checking, 30000);
    // Coarse timers may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= limits.manifestDeadlineMs * 9 / 10, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(checker.stage(), UpdateChecker::Stage::Error);
    // The deadline is given in whole seconds: 3000 ms appears as "3 s".
    QCOMPARE(checker.status(), QStringLiteral("Could not reach the update server (no whole answer within 3 s)"));

    // The same checker recovers from the error: a normal route and a second check() reach
    // Available.
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.2.0"), archive)});
    checker.check();
    QTRY_COMPARE_WITH_TIMEOUT(checker.stage(), UpdateChecker::Stage::Available, 10000);
}

// Release notes of a million unbroken characters, within the manifest's cap:
// the window is handed their start only.
void TestUpdateChecker::longNotesAreCut()
{
    const QByteArray archive = randomBytes(1024);
    // Starts from a valid manifest so the url and digest still pass, and only the notes change.
    QJsonObject manifest = QJsonDocument::fromJson(manifestFor(QStringLiteral("0.2.0"), archive)).object();
    // 1,040,000 characters, and compact JSON adds no indentation, so the document stays under a 1
    // MiB cap of 1,048,576 bytes and is accepted rather than rejected as too large.
    manifest.insert(QStringLiteral("notes"), QString(1040 * 1000, u'n'));
    m_feed.setRoute(kManifestPath, {QJsonDocument(manifest).toJson(QJsonDocument::Compact)});
    UpdateChecker checker;
    checker.check();
    QTRY_COMPARE_WITH_TIMEOUT(checker.stage(), UpdateChecker::Stage::Available, 10000);
    // The notes are cut to kReleaseNotesMaxChars characters in all: one fewer than the limit of
    // the original text, then the ellipsis character.
    QCOMPARE(checker.notes(), QString(outsidetext::kReleaseNotesMaxChars - 1, u'n') + QChar(outsidetext::kEllipsis));
    QCOMPARE(checker.status(), QStringLiteral("Version 0.2.0 is available (you have 0.1.0)"));
}

void TestUpdateChecker::untrustedServerIsRefused()
{
    const QByteArray archive = randomBytes(1024);
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.2.0"), archive)});
    // The current default is kept so it can be restored. A copy with an empty authority list
    // cannot verify the feed's certificate.
    const QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trustingNobody = trusting;
    trustingNobody.setCaCertificates({});
    QSslConfiguration::setDefaultConfiguration(trustingNobody);

    UpdateChecker checker;
    checker.check();
    QTRY_VERIFY_WITH_TIMEOUT(checker.state() != u"checking", 10000);
    // The trust is restored before the comparisons, so a failing QCOMPARE cannot leave the later
    // tests without it.
    QSslConfiguration::setDefaultConfiguration(trusting);
    QCOMPARE(checker.state(), QStringLiteral("error"));
    QVERIFY2(checker.status().startsWith(u"Could not reach the update server (SSL"), qPrintable(checker.status()));
    // No request reached the route, because the handshake failed before any HTTP was exchanged.
    QCOMPARE(m_feed.hits(kManifestPath), 0);
}

void TestUpdateChecker::rejectedManifestKeepsPrevious()
{
    const QByteArray archive = randomBytes(1024);
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.2.0"), archive)});
    UpdateChecker checker;
    checker.check();
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("available"), 10000);

    // The version is fine, but the url is http and there is no sha256. The https rule is the one
    // reported.
    m_feed.setRoute(kManifestPath, {R"({"version": "0.3.0", "url": "http://127.0.0.1/x.zip"})"});
    checker.check();
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("error"), 10000);
    QCOMPARE(checker.status(), QStringLiteral("Update manifest rejected: download must be https"));
    // A rejected manifest leaves the version and notes from the last accepted one in place.
    QCOMPARE(checker.latestVersion(), QStringLiteral("0.2.0"));
    QCOMPARE(checker.notes(), QStringLiteral("Faster start-up"));
}

void TestUpdateChecker::requestsInFlightAndStateGuard()
{
    const QByteArray archive = randomBytes(1024);
    // The manifest version equals the application's 0.1.0, so the check ends in "current" and
    // nothing is offered to download.
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.1.0"), archive)});
    m_feed.setRoute(kArchivePath, {archive});
    UpdateChecker checker;
    checker.check();
    // Called while the first request is still in flight; the single hit below shows it sent
    // nothing.
    checker.check(); // ignored: one request at a time
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("current"), 10000);
    QCOMPARE(m_feed.hits(kManifestPath), 1);

    // In "current" there is nothing to fetch. The state stays as it is, no archive is requested
    // and no Downloads folder appears.
    checker.download(); // nothing to download while up to date
    QCOMPARE(checker.state(), QStringLiteral("current"));
    checker.check();
    // Waiting for the second hit first makes sure the new request really went out, since the state
    // already read "current" before it began.
    QTRY_COMPARE_WITH_TIMEOUT(m_feed.hits(kManifestPath), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(checker.state(), QStringLiteral("current"), 10000);
    QCOMPARE(m_feed.hits(kArchivePath), 0);
    QVERIFY(!QFileInfo::exists(downloads()));
}

void TestUpdateChecker::revealUsesFileManager()
{
    const QString connectionName = QStringLiteral("fake-file-manager");
    // A connection of its own name, closed at the end. Without a session bus the test is skipped
    // instead of failing.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    if (!bus.isConnected())
        QSKIP("no session bus");
    FakeFileManager fileManager;
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                               QDBusConnection::ExportAllSlots));
    // The standard FileManager1 object path and service name, so the checker's reveal call lands
    // on this object.
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    UrlCatcher folderOpener;
    // Catches the folder-opening fallback, which must stay unused while a file manager answers.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &folderOpener, "open");

    UpdateChecker checker;
    QVERIFY(reachReady(checker));
    checker.revealDownload();
    // Exactly one call, carrying the file URL of the downloaded archive.
    QTRY_COMPARE_WITH_TIMEOUT(fileManager.shown, QStringList{QUrl::fromLocalFile(checker.downloadedFile()).toString()},
                              10000);
    QVERIFY(folderOpener.opened.isEmpty());

    // Undoes every registration so later tests see neither the file handler nor the bus service.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDBusConnection::disconnectFromBus(connectionName);
}

void TestUpdateChecker::revealFallsBackToFolder()
{
    UrlCatcher folderOpener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &folderOpener, "open");
    UpdateChecker checker;
    // Before any download this opens nothing; the final comparison would show a stray URL.
    checker.revealDownload(); // nothing downloaded yet: nothing happens
    QVERIFY(reachReady(checker));
    checker.revealDownload();
    // Without a file manager on the bus, the Downloads folder itself is opened, not the archive.
    QTRY_COMPARE_WITH_TIMEOUT(folderOpener.opened, QList<QUrl>{QUrl::fromLocalFile(downloads())}, 15000);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void TestUpdateChecker::downloadPageIsManifestFolder()
{
    UrlCatcher browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    UpdateChecker checker;
    checker.openDownloadPage();
    // The download page is the folder of the manifest URL, port included. It is compared at once,
    // so the handler is called before openDownloadPage returns.
    QCOMPARE(browser.opened, QList<QUrl>{QUrl(m_feed.url(QStringLiteral("/download/")))});
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void TestUpdateChecker::feedAddress_data()
{
    QTest::addColumn<bool>("fromEnvironment"); // TAVREL_UPDATE_URL names the stand-in
    QTest::addColumn<QString>("setting");      // updates/feedUrl; "feed": the stand-in's manifest
    QTest::addColumn<bool>("configured");
    QTest::addRow("nothing set: this build's default") << false << QString() << false;
    QTest::addRow("the setting names the feed") << false << "feed" << true;
    // The environment names the feed while the setting points at an address that is never
    // contacted. The feed's single hit shows the environment was used.
    QTest::addRow("the environment wins over the setting") << true << "https://elsewhere.invalid/x.json" << true;
    QTest::addRow("a setting that is no address") << false << " not an address " << false;
    QTest::addRow("a setting of another scheme") << false << "ftp://127.0.0.1/latest.json" << false;
}

// Without a feed, "Check for updates" says that updates come with the
// package manager and asks nobody, and the downloads page opens nothing.
void TestUpdateChecker::feedAddress()
{
    QFETCH(bool, fromEnvironment);
    QFETCH(QString, setting);
    QFETCH(bool, configured);
    const QString feed = m_feed.url(QString::fromLatin1(kManifestPath));
    const QByteArray environment = qgetenv("TAVREL_UPDATE_URL");
    // Runs on every exit, including a failed QCOMPARE, so the variable and the setting never leak
    // into later rows or tests.
    const auto restore = qScopeGuard([&] {
        qputenv("TAVREL_UPDATE_URL", environment);
        QSettings(settingsFilePath(), QSettings::IniFormat).remove(UpdateChecker::kFeedSettingKey);
    });
    // An empty value counts as unset, which lets the rows without the environment fall through to
    // the setting or the build's default.
    qputenv("TAVREL_UPDATE_URL", fromEnvironment ? feed.toUtf8() : QByteArray());
    {
        QSettings settings(settingsFilePath(), QSettings::IniFormat);
        if (!setting.isEmpty())
            settings.setValue(UpdateChecker::kFeedSettingKey, setting == u"feed" ? feed : setting);
    }
    // Version 0.1.0 equals the application's version, so a configured feed ends in Current after a
    // single request.
    m_feed.setRoute(kManifestPath, {manifestFor(QStringLiteral("0.1.0"), "z")});
    UrlCatcher browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    // Both schemes are caught, so a page opened over either one would show up in browser.opened.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    const auto unset = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    });

    UpdateChecker checker;
    QCOMPARE(checker.feedConfigured(), configured);
    // Without a feed, the manifest URL is empty rather than some default address.
    QCOMPARE(checker.manifestUrl(), configured ? feed : QString());
    checker.check();
    checker.openDownloadPage();
    if (configured) {
        QTRY_COMPARE_WITH_TIMEOUT(checker.stage(), UpdateChecker::Stage::Current, 10000);
        QCOMPARE(m_feed.hits(kManifestPath), 1);
        QCOMPARE(browser.opened, QList<QUrl>{QUrl(m_feed.url(QStringLiteral("/download/")))});
        return;
    }
    // An unconfigured checker never leaves Idle. check() only sets the package-manager status.
    QCOMPARE(checker.stage(), UpdateChecker::Stage::Idle);
    QCOMPARE(checker.state(), QStringLiteral("idle"));
    QCOMPARE(checker.status(),
             QStringLiteral("Updates come with your package manager: this build checks no update feed"));
    QTest::qWait(200); // nothing to wait for: a request or a page would be on its way by now
    QCOMPARE(m_feed.hits(kManifestPath), 0);
    QVERIFY(browser.opened.isEmpty());
}

void TestUpdateChecker::manifestRules_data()
{
    QTest::addColumn<QJsonObject>("manifest");
    QTest::addColumn<QString>("reason"); // empty: accepted

    // 64 lower-case hex digits, the form the good manifest carries.
    const QString digest = QString::fromLatin1(sha256Hex("archive"));
    const QJsonObject good{
        {"version", "1.2.3"}, {"url", "https://updates.example.com/download/app-1.2.3.zip"}, {"sha256", digest}};
    // An undefined value removes the key, which is how the missing-field rows are made; any other
    // value replaces the field.
    const auto with = [&good](const char *key, const QJsonValue &value) {
        QJsonObject changed = good;
        if (value.isUndefined())
            changed.remove(QString::fromLatin1(key));
        else
            changed.insert(QString::fromLatin1(key), value);
        return changed;
    };
    QTest::addRow("good") << good << QString();
    QTest::addRow("with notes") << with("notes", "Fixes") << QString();
    QTest::addRow("one part version") << with("version", "1") << QString();
    QTest::addRow("four part version") << with("version", "1.2.3.4") << QString();
    // The allowed part length ends between nine and ten digits; the next row sits just past it.
    QTest::addRow("parts of nine digits") << with("version", "123456789.999999999.1.0") << QString();
    QTest::addRow("a part of ten digits") << with("version", "1.1234567890") << "bad version";
    // Within the manifest's cap, and laid out whole by the window if taken.
    QTest::addRow("a version of a million digits")
        << with("version", "1." + QString(1000 * 1000, u'9')) << "bad version";
    QTest::addRow("five part version") << with("version", "1.2.3.4.5") << "bad version";
    // A JSON number is refused; the version must be a string.
    QTest::addRow("numeric version") << with("version", 1) << "bad version";
    QTest::addRow("prefixed version") << with("version", "v1.2") << "bad version";
    QTest::addRow("empty part") << with("version", "1..2") << "bad version";
    // A trailing line break is refused here, although compareVersions ignores white space around a
    // version.
    QTest::addRow("version with line break") << with("version", "1.2\n") << "bad version";
    QTest::addRow("missing version") << with("version", QJsonValue::Undefined) << "bad version";
    QTest::addRow("http download") << with("url", "http://updates.example.com/app.zip") << "download must be https";
    QTest::addRow("missing url") << with("url", QJsonValue::Undefined) << "download must be https";
    QTest::addRow("relative url") << with("url", "/download/app.zip") << "download must be https";
    QTest::addRow("other host") << with("url", "https://mirror.example.net/app.zip")
                                << "download host differs from manifest host";
    // Hosts compare without regard to case.
    QTest::addRow("host in other case") << with("url", "https://UPDATES.Example.COM/app.zip") << QString();
    // The whole host must match; a download host that only begins with the feed host is refused.
    QTest::addRow("host as prefix") << with("url", "https://updates.example.com.evil.net/app.zip")
                                    << "download host differs from manifest host";
    // The digest must be exactly 64 hex digits: 63 or 65 are refused.
    QTest::addRow("63 digits") << with("sha256", digest.left(63)) << "missing sha256";
    QTest::addRow("65 digits") << with("sha256", digest + u'0') << "missing sha256";
    QTest::addRow("not hex") << with("sha256", QString(63, u'a') + u'g') << "missing sha256";
    // Either case of hex digits is accepted.
    QTest::addRow("upper-case digest") << with("sha256", digest.toUpper()) << QString();
    QTest::addRow("digest with line break") << with("sha256", digest + u'\n') << "missing sha256";
    QTest::addRow("missing digest") << with("sha256", QJsonValue::Undefined) << "missing sha256";
    QJsonObject twoFaults = with("version", "x");
    twoFaults.insert(QStringLiteral("url"), QStringLiteral("http://updates.example.com/app.zip"));
    // Both the version and the url are wrong, but only the version is reported, which fixes the
    // order of checks: version before url.
    QTest::addRow("first fault wins") << twoFaults << "bad version";
}

void TestUpdateChecker::manifestRules()
{
    QFETCH(QJsonObject, manifest);
    QFETCH(QString, reason);
    // validateManifest is static and does no network work, so this address is only compared and
    // never contacted.
    const QUrl feed(QStringLiteral("https://updates.example.com/download/latest.json"));
    // Starting from "unset" makes a function that never writes the reason fail. On acceptance the
    // reason must become empty.
    QString why = QStringLiteral("unset");
    const QJsonObject accepted = UpdateChecker::validateManifest(QJsonDocument(manifest).toJson(), feed, &why);
    QCOMPARE(why, reason);
    // A rejection returns an empty object, and an acceptance never does.
    QCOMPARE(accepted.isEmpty(), !reason.isEmpty());
    if (reason.isEmpty())
        QCOMPARE(accepted, manifest);
}

void TestUpdateChecker::versionRule_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::addRow("equal") << "0.1.0"
                           << "0.1.0" << 0;
    QTest::addRow("patch newer") << "0.1.1"
                                 << "0.1.0" << 1;
    QTest::addRow("shorter newer") << "0.2"
                                   << "0.1.0" << 1;
    QTest::addRow("older") << "0.0.9"
                           << "0.1.0" << -1;
    QTest::addRow("missing parts are zero") << "1"
                                            << "1.0.0" << 0;
    QTest::addRow("numeric, not text") << "1.10"
                                       << "1.9" << 1;
    QTest::addRow("leading zeros") << "1.02"
                                   << "1.2" << 0;
    QTest::addRow("white space around") << " 1.2 "
                                        << "1.2" << 0;
    QTest::addRow("non-number part is zero") << "1.x.1"
                                             << "1.0.1" << 0;
    QTest::addRow("empty part is zero") << "1..2"
                                        << "1.0.2" << 0;
    QTest::addRow("empty against zero") << ""
                                        << "0" << 0;
    QTest::addRow("fourth part decides") << "1.2.3.4"
                                         << "1.2.3.5" << -1;
}

void TestUpdateChecker::versionRule()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    // Both directions are compared to show the order is antisymmetric. Only the sign is checked,
    // since the size of the result is not fixed.
    const int forward = UpdateChecker::compareVersions(a, b);
    const int backward = UpdateChecker::compareVersions(b, a);
    // (x > 0) - (x < 0) turns any result into -1, 0 or 1; a forward result of 7 becomes 1.
    QCOMPARE((forward > 0) - (forward < 0), order);
    QCOMPARE((backward > 0) - (backward < 0), -order);
}

void TestUpdateChecker::archiveFileName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    // The fallback is built from the version "2.0" that archiveFileName receives below.
    const QString fallback = QStringLiteral("TavrelStream-2.0.zip");
    QTest::addRow("plain") << "https://h/download/TavrelStream-2.0.zip"
                           << "TavrelStream-2.0.zip";
    // The query is dropped; only the last part of the path remains.
    QTest::addRow("query ignored") << "https://h/download/app.zip?sig=abc"
                                   << "app.zip";
    QTest::addRow("decoded") << "https://h/download/My%20App.zip"
                             << "My App.zip";
    // A folder address, a bare host, "." and ".." give no usable name and all fall back.
    QTest::addRow("folder address") << "https://h/download/" << fallback;
    QTest::addRow("no path") << "https://h" << fallback;
    QTest::addRow("dot") << "https://h/download/." << fallback;
    QTest::addRow("dot dot") << "https://h/download/.." << fallback;
    // Percent-encoded dots are decoded first, so "%2E%2E" is treated like ".." and also falls
    // back.
    QTest::addRow("encoded dot dot") << "https://h/download/%2E%2E" << fallback;
    // Encoded slashes decode into separators, and only the part after the last one is kept.
    QTest::addRow("encoded slashes keep the last part") << "https://h/download/..%2F..%2Fevil.zip"
                                                        << "evil.zip";
    // An encoded backslash is not cut at; the whole name is refused and the fallback used.
    QTest::addRow("backslash") << "https://h/download/..%5C..%5Cevil.zip" << fallback;
}

void TestUpdateChecker::archiveFileName()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QCOMPARE(UpdateChecker::archiveFileName(QUrl(url), QStringLiteral("2.0")), name);
}

// The Q_OBJECT classes are declared in this .cpp file, so the moc output included below is needed
// for their meta-objects.
QTEST_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
