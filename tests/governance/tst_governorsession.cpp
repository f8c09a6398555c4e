// What a governor leaves of its session: "last_session.json" at quit, the
// soak log's rows, and the health report's judgement and file.
#include "../delivery/mediatestutil.h"
#include "governance/governor.h"
#include "governance/healthreport.h"
#include "governortestkit.h"
#include "tests/capture/scriptedgrabber.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QLocale>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QVideoSink>
#include <QtTest>

#include <atomic>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Makes this thread honour file modes even when it runs as root (CI does):
// without CAP_DAC_OVERRIDE a folder of mode 0555 owned by root refuses new files.
class FileModesHonoured
{
public:
    // Reads this thread's capability sets into m_saved, then clears CAP_DAC_OVERRIDE and
    // CAP_DAC_READ_SEARCH from the effective set only. Permitted stays as it was, so the
    // destructor can raise them again. When the process is not root these bits are usually already
    // clear, and the calls change nothing.
    FileModesHonoured()
    {
        ::syscall(SYS_capget, &m_header, m_saved);
        // Both capabilities are numbered below 32, so they sit in the first of the two 32-bit data
        // words that version 3 uses. The second word is copied unchanged.
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &m_header, lowered);
    }
    // Puts back exactly the sets read in the constructor. This is possible only because the
    // constructor left the permitted set alone.
    ~FileModesHonoured() { ::syscall(SYS_capset, &m_header, m_saved); }
    // A copy would restore the same saved sets a second time, at an unrelated moment, so copying
    // is refused.
    FileModesHonoured(const FileModesHonoured &) = delete;
    FileModesHonoured &operator=(const FileModesHonoured &) = delete;

private:
    // Version 3 with pid 0 makes capget and capset act on the calling thread only.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 exchanges two data structs, covering capabilities 0 to 63.
    __user_cap_data_struct m_saved[2]{};
};

// A folder of mode 0555 for one scope.
class ReadOnlyFolder
{
public:
    // Takes the current permissions before changing them, so the destructor can restore whatever
    // the folder had.
    explicit ReadOnlyFolder(const QString &path) : m_path(path), m_old(QFile::permissions(path))
    {
        // Read and execute for everyone, with no write bit. Listing and entering still work, but
        // creating, renaming or removing entries fails for any process without CAP_DAC_OVERRIDE.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                        QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    }
    // Restores the old mode, so later steps and tests can write in the folder again.
    ~ReadOnlyFolder() { QFile::setPermissions(m_path, m_old); }

private:
    QString m_path;
    QFileDevice::Permissions m_old;
};

// Ends the application's event loop as a real quit does, so aboutToQuit is emitted.
void quitApplication()
{
    // The zero-delay timer queues quit before exec starts. exec therefore runs queued events,
    // emits aboutToQuit and returns at once, and anything the governor does at quit has finished
    // when this returns.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

// initTestCase enables test mode first, so this resolves to Qt's test location rather than the
// user's real data folder.
QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString summaryPath()
{
    return dataFolder() + QStringLiteral("/last_session.json");
}

QString soakPath()
{
    return dataFolder() + QStringLiteral("/tavrelstream-soak.csv");
}

QJsonObject readSummary()
{
    // A missing or unparsable file gives a null document whose object() is empty, so later value()
    // lookups return defaults rather than crashing.
    return QJsonDocument::fromJson(readFile(summaryPath())).object();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders first, because QFile does not. QVERIFY here returns only from
    // this helper, not from the calling test.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Fourteen columns; the soak tests split each row on commas and expect exactly fourteen fields.
const QByteArray kSoakHeader = "utc,minute,workingSetMB,privateMB,handles,threads,captureFps,encodeFps,sentMbps,"
                               "viewers,viewerLatencyMs,backlogDrops,liveBitrateKbps,liveScalePercent\n";

// Collects "level: text" for every finding whose area matches, in array order. An absent findings
// array or no match gives an empty list.
QStringList findingsIn(const QJsonObject &analysis, const QString &area)
{
    QStringList found;
    for (const QJsonValue &value : analysis.value(u"findings").toArray()) {
        const QJsonObject finding = value.toObject();
        if (finding.value(u"area").toString() == area)
            found << finding.value(u"level").toString() + QStringLiteral(": ") + finding.value(u"text").toString();
    }
    return found;
}

} // namespace

class TestGovernorSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // The session summary.
    void summaryAtQuit_data();
    void summaryAtQuit();
    void earlyFinishEndsTheSession();
    void summaryWithoutLinks();
    void summaryFigures();
    void previousSummarySurvivesAFailedWrite_data();
    void previousSummarySurvivesAFailedWrite();

    // The soak log.
    void soakFileCases_data();
    void soakFileCases();
    void soakRowBeforeTheFirstTick();
    void soakCaptureRateIsFramesOverTheirWindow_data();
    void soakCaptureRateIsFramesOverTheirWindow();
    void soakUnderAGermanLocale();
    void soakRowThatCannotBeWritten();

    // The health report.
    void analyseHealth_data();
    void analyseHealth();
    void reportFileAndName();
    void reportInAnUnwritableFolder();

private:
    // Recreated in init and dropped in cleanup, so each test and data row starts with its own
    // files.
    std::unique_ptr<TestHome> m_home;
    // Shared with every governor a test makes. Tests advance its monotonic time and, separately,
    // set its utc wall time.
    std::shared_ptr<FakeClock> m_clock;
};

void TestGovernorSession::initTestCase()
{
    // Must run before any dataFolder() call, or paths resolve outside test mode.
    QStandardPaths::setTestModeEnabled(true);
}

void TestGovernorSession::init()
{
    // A fresh home and clock for every row, so files and elapsed time never carry over from an
    // earlier row.
    m_home = std::make_unique<TestHome>();
    m_clock = std::make_shared<FakeClock>();
    // Created up front so writeFile and ReadOnlyFolder have a folder to act on before the governor
    // writes anything.
    QDir().mkpath(dataFolder());
}

void TestGovernorSession::cleanup()
{
    // Only the home is released. The clock lives on until the next init replaces it.
    m_home.reset();
}

// ---- The session summary ------------------------------------------------------

void TestGovernorSession::summaryAtQuit_data()
{
    QTest::addColumn<qint64>("monotonicMs");
    QTest::addColumn<qint64>("wallShiftMs"); // the wall clock set by hand meanwhile
    QTest::addColumn<int>("durationSec");    // -1: no file

    // The threshold is 30 s of monotonic time: 29999 ms writes nothing, while 30000 ms writes
    // durationSec 30.
    QTest::newRow("29 s") << qint64(29999) << qint64(0) << -1;
    QTest::newRow("30 s") << qint64(30000) << qint64(0) << 30;
    // Wall-clock shifts must not change the outcome. An hour back still gives 30, and a day ahead
    // with 29 s monotonic still gives no file, so duration comes from the monotonic clock.
    QTest::newRow("30 s, wall clock set back an hour") << qint64(30000) << qint64(-3600000) << 30;
    QTest::newRow("29 s, wall clock set a day ahead") << qint64(29000) << qint64(86400000) << -1;
}

void TestGovernorSession::summaryAtQuit()
{
    QFETCH(qint64, monotonicMs);
    QFETCH(qint64, wallShiftMs);
    QFETCH(int, durationSec);

    auto governor = makeGovernor(m_clock);
    const QDateTime start = m_clock->utc;
    // Moves monotonic time. The next line then moves only the wall clock by the row's shift.
    m_clock->advance(monotonicMs);
    m_clock->utc = m_clock->utc.addMSecs(wallShiftMs);
    quitApplication();

    // The file exists exactly when a duration is expected.
    QCOMPARE(QFile::exists(summaryPath()), durationSec >= 0);
    if (durationSec < 0)
        return;
    const QJsonObject summary = readSummary();
    QCOMPARE(summary.value(u"durationSec").toInt(), durationSec);
    // Start and end stay wall-clock.
    QCOMPARE(summary.value(u"startUtc").toString(), start.toString(Qt::ISODate));
    QCOMPARE(summary.value(u"endUtc").toString(), m_clock->utc.toString(Qt::ISODate));
    // Indented: a person reads this file.
    QVERIFY(readFile(summaryPath()).contains("\n    \"durationSec\": 30,\n"));
}

void TestGovernorSession::earlyFinishEndsTheSession()
{
    // The first finish comes at 10 s, below the 30 s threshold. The later finish at 10 min 10 s
    // and the quit must write nothing either, so the first finish closes the session for good.
    auto governor = makeGovernor(m_clock);
    m_clock->advance(10000);
    governor->finishSession();
    m_clock->advance(10 * 60 * 1000);
    governor->finishSession();
    quitApplication();
    QVERIFY(!QFile::exists(summaryPath()));
    // The Hidden flag is included so that no file of any kind whose name starts with last_session
    // may be left, temporary ones too.
    QCOMPARE(QDir(dataFolder()).entryList({QStringLiteral("last_session*")}, QDir::Files | QDir::Hidden),
             QStringList());
}

void TestGovernorSession::summaryWithoutLinks()
{
    // Numbers and dates read the same under any locale.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto governor = makeGovernor(m_clock);
    m_clock->advance(45500);
    governor->tick();
    const QJsonObject summary = governor->sessionSummary();
    // Restored before any comparison: a failing QCOMPARE returns at once and would otherwise leave
    // the German default set for later tests.
    QLocale::setDefault(previous);

    // keys() comes back sorted, so this is the exact key set. With nothing attached to the
    // governor, every figure is a zero, an empty value or false.
    QCOMPARE(summary.keys(),
             (QStringList{"aiModel", "avgCaptureFps", "backlogDrops", "directCount", "durationSec", "encoder", "endUtc",
                          "liveFrames", "maskCount", "maskedSec", "minBitrateKbps", "minScalePercent", "peakViewers",
                          "phoneUsed", "recorded", "startLocal", "startUtc", "toolCalls", "verdicts"}));
    QCOMPARE(summary.value(u"startUtc").toString(), QStringLiteral("2024-05-01T18:03:07Z"));
    // endUtc is start plus the 45.5 s advanced, shown to the whole second.
    QCOMPARE(summary.value(u"endUtc").toString(), QStringLiteral("2024-05-01T18:03:52Z"));
    QCOMPARE(summary.value(u"startLocal").toString(), QStringLiteral("Wed 5/1/2024 6:03 PM")); // TZ=UTC (main)
    // 45500 ms reports as 45, so the half second is dropped rather than rounded up.
    QCOMPARE(summary.value(u"durationSec").toDouble(), 45.0);
    QCOMPARE(summary.value(u"minScalePercent").toInt(), 100);
    QCOMPARE(summary.value(u"minBitrateKbps").toInt(), 0);
    QCOMPARE(summary.value(u"liveFrames").toInt(), 0);
    QCOMPARE(summary.value(u"encoder").toString(), QString());
    QCOMPARE(summary.value(u"avgCaptureFps").toDouble(), 0.0);
    QCOMPARE(summary.value(u"backlogDrops").toInt(), 0);
    QCOMPARE(summary.value(u"aiModel").toString(), QString());
    QCOMPARE(summary.value(u"toolCalls").toInt(), 0);
    QCOMPARE(summary.value(u"directCount").toInt(), 0);
    QCOMPARE(summary.value(u"recorded").toBool(true), false);
    QCOMPARE(summary.value(u"phoneUsed").toBool(true), false);
    QCOMPARE(summary.value(u"verdicts").toObject(), QJsonObject());
}

void TestGovernorSession::summaryFigures()
{
    // Real encoder, capture and server objects are attached so the summary draws on live sources
    // rather than defaults.
    StreamEncoder encoder;
    DesktopDuplicator capture;
    StreamServer server;
    auto governor = makeGovernor(m_clock);
    governor->setLiveEncoder(&encoder);
    governor->setCapture(&capture);
    governor->setServer(&server);
    // Each tick first moves the clock one full interval, so masked time grows by whole intervals.
    const auto tick = [&] {
        m_clock->advance(Governor::kTickIntervalMs);
        governor->tick();
    };
    // Three periods, each one mask, four masked ticks, an unmask and one tick. That makes 3 masks
    // and 12 masked intervals. The expected 24 s therefore assumes kTickIntervalMs is 2000.
    for (int period = 0; period < 3; ++period) {
        governor->operatorAction(QStringLiteral("MaskScreen"));
        for (int i = 0; i < 4; ++i)
            tick();
        governor->operatorAction(QStringLiteral("UnmaskScreen"));
        tick();
    }
    governor->operatorAction(QStringLiteral("UnmaskScreen")); // refused: not masked
    governor->operatorAction(QStringLiteral("NoSuchAction")); // refused as unknown
    governor->setMode(0);                                     // a policy line, not counted
    governor->submit(makeAction(ActionType::StartPublish, 0, QStringLiteral("twitch"), ActionOrigin::Agent,
                                QStringLiteral("agent:test"))); // waits for approval
    // Denies the pending action with id 1, which adds a second deny line next to the refused
    // unmask.
    governor->deny(1);

    // Recording starts asynchronously, so the next line polls for it rather than checking once.
    encoder.startStreaming();
    QTRY_VERIFY(encoder.recording());
    mediatest::SyntheticScreen screen(320, 240);
    // Twenty synthetic frames with increasing timestamps, giving liveFrames 20.
    for (int i = 0; i < 20; ++i)
        encoder.onFrame(screen.render(i), screen.bytesPerLine(), screen.width(), screen.height(),
                        mediatest::frameTimeMs(i));
    QTRY_VERIFY(!encoder.codecName().isEmpty()); // reported to this thread by a queued call
    // One tick with the encoder running lets the governor sample its figures before the summary is
    // taken.
    tick();
    const QJsonObject summary = governor->sessionSummary();
    encoder.stopStreaming();

    QCOMPARE(summary.value(u"maskCount").toInt(), 3);
    QCOMPARE(summary.value(u"maskedSec").toDouble(), 24.0);
    QCOMPARE(summary.value(u"liveFrames").toInt(), 20);
    QCOMPARE(summary.value(u"encoder").toString(), QStringLiteral("libx264"));
    // Only one sample was taken while the encoder was live, so the minimum equals its current
    // bitrate.
    QCOMPARE(summary.value(u"minBitrateKbps").toInt(), encoder.bitrateKbps());

    // One count per action line of the audit file, by verdict.
    QJsonObject written;
    // Tallies the audit file's action lines by verdict. The expected counts are: allow 6 for the
    // three masks and three unmasks, deny 2 for the refused unmask and the denial, needs-approval
    // 1 for the submit, and rejected 1 for the unknown action.
    for (const QJsonObject &line : actionLines(governor->auditPath())) {
        const QString verdict = line.value(u"verdict").toString();
        written.insert(verdict, written.value(verdict).toInt() + 1);
    }
    QCOMPARE(summary.value(u"verdicts").toObject(), written);
    QCOMPARE(written.value(u"allow").toInt(), 6);
    QCOMPARE(written.value(u"deny").toInt(), 2);
    QCOMPARE(written.value(u"needs-approval").toInt(), 1);
    QCOMPARE(written.value(u"rejected").toInt(), 1);
}

void TestGovernorSession::previousSummarySurvivesAFailedWrite_data()
{
    QTest::addColumn<bool>("readOnlyFolder"); // else the disk is full
    QTest::newRow("read-only folder") << true;
    QTest::newRow("full disk") << false;
}

void TestGovernorSession::previousSummarySurvivesAFailedWrite()
{
    QFETCH(bool, readOnlyFolder);
    const QByteArray previous = "{\n    \"durationSec\": 7200\n}\n";
    // Plants a summary from an earlier session that the failed write must leave alone.
    writeFile(summaryPath(), previous);
    auto governor = makeGovernor(m_clock);
    m_clock->advance(60000);
    if (readOnlyFolder) {
        // The folder becomes read-only and the capabilities are lowered only for finishSession. At
        // block end the capabilities come back first, then the folder mode, before anything is
        // checked.
        ReadOnlyFolder folder(dataFolder());
        FileModesHonoured modes;
        governor->finishSession();
    } else {
        // Smaller than the summary: its write fails halfway, as on a full disk.
        mediatest::FileSizeLimit full(64);
        // If the size limit could not be set, the write would succeed and the row would test
        // nothing.
        QVERIFY(full.ok());
        governor->finishSession();
    }
    // The earlier file must be intact byte for byte, so a failed write may not truncate or partly
    // overwrite it.
    QCOMPARE(readFile(summaryPath()), previous);
    const QStringList left = QDir(dataFolder()).entryList(QDir::Files | QDir::Hidden);
    // Exactly one name containing last_session remains, so no partial or temporary file is left
    // beside it.
    QCOMPARE(left.filter(QStringLiteral("last_session")), QStringList{QStringLiteral("last_session.json")});
}

// ---- The soak log -------------------------------------------------------------

void TestGovernorSession::soakFileCases_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<int>("minuteMark");
    QTest::addColumn<bool>("startAnewAtZero");
    QTest::addColumn<bool>("keepsOldRows");

    // Old rows are dropped only when minute 0 comes with startAnewAtZero on an existing file. A
    // missing file is created. Every other case appends. A fresh file always starts with the
    // header.
    QTest::newRow("0 on an existing file starts it again") << true << 0 << true << false;
    QTest::newRow("0 on a missing file creates it") << false << 0 << true << false;
    QTest::newRow("3 on a missing file creates it") << false << 3 << true << false;
    QTest::newRow("3 on an existing file appends") << true << 3 << true << true;
    QTest::newRow("0 later in a run appends") << true << 0 << false << true;
    QTest::newRow("0 later in a run, file gone, creates it") << false << 0 << false << false;
}

void TestGovernorSession::soakFileCases()
{
    QFETCH(bool, existing);
    QFETCH(int, minuteMark);
    QFETCH(bool, startAnewAtZero);
    QFETCH(bool, keepsOldRows);

    // One earlier header and row, so appending and restarting can be told apart.
    const QByteArray old = kSoakHeader + "2024-05-01T17:00:00Z,0,1,2,3,4,5,6,7,8,9,10,11,12\n";
    if (existing)
        writeFile(soakPath(), old);
    auto governor = makeGovernor(m_clock);
    // The returned path is the absolute path of the file written.
    const QString path = governor->appendSoakRow(minuteMark, startAnewAtZero);
    QCOMPARE(path, QFileInfo(soakPath()).absoluteFilePath());

    // No tick has run and nothing is attached, so after the timestamp and minute all twelve
    // figures are empty.
    const QByteArray row = "2024-05-01T18:03:07Z," + QByteArray::number(minuteMark) + ",,,,,,,,,,,,\n";
    QCOMPARE(readFile(soakPath()), (keepsOldRows ? old : kSoakHeader) + row);
}

void TestGovernorSession::soakRowBeforeTheFirstTick()
{
    auto governor = makeGovernor(m_clock);
    // The single-argument form must still write a row when no tick has produced telemetry yet.
    QVERIFY(!governor->appendSoakRow(7).isEmpty());
    const QList<QByteArray> lines = readFile(soakPath()).split('\n');
    QCOMPARE(lines.size(), 3); // header, row, and the empty rest after the last line end
    const QList<QByteArray> fields = lines.at(1).split(',');
    QCOMPARE(fields.size(), 14);
    QCOMPARE(fields.at(0), QByteArray("2024-05-01T18:03:07Z"));
    QCOMPARE(fields.at(1), QByteArray("7"));
    // Fields 2 to 13 must be empty. A placeholder such as 0 would read as a real measurement.
    for (int i = 2; i < 14; ++i)
        QVERIFY2(fields.at(i).isEmpty(), fields.at(i).constData());
}

void TestGovernorSession::soakCaptureRateIsFramesOverTheirWindow_data()
{
    QTest::addColumn<qint64>("windowMs"); // from the governor's start to its tick
    QTest::addRow("2 s") << qint64(2000);
    QTest::addRow("a tick 70 ms early") << qint64(1930);
    QTest::addRow("a tick 500 ms late") << qint64(2500);
}

void TestGovernorSession::soakCaptureRateIsFramesOverTheirWindow()
{
    // The row's capture rate is what happened: every frame the capture handed
    // out in the tick's window, over that window's length.
    QFETCH(qint64, windowMs);
    // Swaps the real grabber for a scripted one. The scope guard restores the factory even when a
    // QTRY below fails and returns early.
    auto script = std::make_shared<GrabberScript>();
    DesktopDuplicator::setGrabberFactoryForTesting([script] { return std::make_unique<ScriptedGrabber>(script); });
    const auto realGrabber = qScopeGuard([] { DesktopDuplicator::setGrabberFactoryForTesting({}); });
    DesktopDuplicator capture;
    QVideoSink preview; // a capture runs only for a preview
    capture.setVideoSink(&preview);
    std::atomic<int> delivered{0};
    // Counts frames as they are delivered. The counter is atomic so the reads here match the
    // increments from wherever the capture delivers.
    capture.setFrameSink(this, [&delivered](const uchar *, int, int, int, qint64) { ++delivered; });
    auto governor = makeGovernor(m_clock);
    governor->setCapture(&capture);
    // Stopped at a count that steps of 15 cannot show.
    do {
        capture.setActive(true);
        const int before = delivered.load();
        QTRY_VERIFY_WITH_TIMEOUT(delivered.load() >= before + 20, 10000);
        capture.setActive(false);
    } while (delivered.load() % 15 == 0);
    // Detaches the sink so the count is fixed before the tick.
    capture.setFrameSink(this, {});

    // The whole window is fake time between the governor's start and its tick, independent of how
    // long the real capture took.
    m_clock->advance(windowMs);
    governor->tick();
    QVERIFY(!governor->appendSoakRow(0).isEmpty());
    const QList<QByteArray> fields = readFile(soakPath()).split('\n').value(1).split(',');
    QCOMPARE(fields.size(), 14);
    // The rate is frames times 1000 over the window. For example, 37 frames over 1930 ms give
    // about 19.17 fps, and the written text must read back as that double.
    QCOMPARE(fields.at(6).toDouble(), delivered.load() * 1000.0 / double(windowMs));
}

void TestGovernorSession::soakUnderAGermanLocale()
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    StreamServer server; // latency -1 and 0 viewers: a negative number and an integer
    auto governor = makeGovernor(m_clock);
    governor->setServer(&server);
    // First tick at 2 s and row 0, then a second tick 30 s later and row 1 appended. The appended
    // row's timestamp is therefore start plus 32 s.
    m_clock->advance(2000);
    governor->tick();
    const QString path = governor->appendSoakRow(0);
    m_clock->advance(30000);
    governor->tick();
    governor->appendSoakRow(1, false);
    // Restored before the checks, so a failure cannot leave German as the default locale.
    QLocale::setDefault(previous);

    QVERIFY(!path.isEmpty());
    const QList<QByteArray> lines = readFile(soakPath()).split('\n');
    QCOMPARE(lines.value(0) + '\n', kSoakHeader);
    // Header, two rows and the empty rest after the final newline.
    QCOMPARE(lines.size(), 4);
    // Telemetry after the second tick is what the second row recorded, so its values are compared
    // field by field.
    const QVariantMap t = governor->telemetry();
    const QList<QByteArray> fields = lines.at(2).split(',');
    QCOMPARE(fields.size(), 14); // a decimal comma would add fields
    QCOMPARE(fields.at(0), QByteArray("2024-05-01T18:03:39Z"));
    QCOMPARE(fields.at(1), QByteArray("1"));
    // A text that reads back as the same number, with a decimal point.
    const double workingSetMB = t.value(QStringLiteral("workingSetMB")).toDouble();
    QCOMPARE(fields.at(2).toDouble(), workingSetMB);
    // A decimal point appears exactly when the value has a fractional part, so whole numbers stay
    // plain integers.
    QCOMPARE(fields.at(2).contains('.'), workingSetMB != std::floor(workingSetMB));
    QCOMPARE(fields.at(4), QByteArray::number(t.value(QStringLiteral("handles")).toInt()));
    QCOMPARE(fields.at(6), QByteArray("0"));   // captureFps, a double
    QCOMPARE(fields.at(9), QByteArray("0"));   // viewers
    QCOMPARE(fields.at(10), QByteArray("-1")); // viewerLatencyMs
    QCOMPARE(fields.at(12), QByteArray(""));   // no live encoder
}

void TestGovernorSession::soakRowThatCannotBeWritten()
{
    // A folder in the file's place: opening it fails, whatever the rights.
    QVERIFY(QDir().mkpath(soakPath()));
    auto governor = makeGovernor(m_clock);
    // An empty string signals that no row was written.
    QCOMPARE(governor->appendSoakRow(2), QString());
    // The next call tries again.
    QVERIFY(QDir(soakPath()).removeRecursively());
    // The first successful call creates the file, so it starts with the header.
    QCOMPARE(governor->appendSoakRow(2), QFileInfo(soakPath()).absoluteFilePath());
    QVERIFY(readFile(soakPath()).startsWith(kSoakHeader));

    // A full disk: the row does not arrive, and no path claims it did.
    mediatest::FileSizeLimit full(readFile(soakPath()).size() + 10);
    QVERIFY(full.ok());
    QCOMPARE(governor->appendSoakRow(3), QString());
}

// ---- The health report ----------------------------------------------------------

void TestGovernorSession::analyseHealth_data()
{
    QTest::addColumn<QJsonObject>("summary");
    QTest::addColumn<QVariantMap>("telemetry");
    // Zero stands for an unknown open-file limit.
    QTest::addColumn<qint64>("openFileLimit");
    QTest::addColumn<QString>("area");
    QTest::addColumn<QStringList>("findings"); // of that area, in order
    QTest::addColumn<QString>("verdict");

    // A calm session: capture running, no drops, modest memory.
    const QJsonObject calm{{"avgCaptureFps", 0.0}, {"backlogDrops", 0}, {"minScalePercent", 100},   {"maskCount", 0},
                           {"maskedSec", 0.0},     {"encoder", ""},     {"verdicts", QJsonObject()}};
    // Baseline telemetry for a running capture at 300 MB private memory and 60 handles.
    const QVariantMap running{{"captureActive", true},
                              {"captureStatus", "Capturing 1920x1080 @ 30 fps"},
                              {"privateMB", 300.0},
                              {"handles", 60}};
    // Returns a copy of map with every key in changes overwritten or added, leaving the baseline
    // untouched for other rows.
    const auto with = [](QVariantMap map, const QVariantMap &changes) {
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            map.insert(it.key(), it.value());
        return map;
    };
    // The same overlay for the summary, starting from calm.
    const auto summaryWith = [&](const QJsonObject &changes) {
        QJsonObject s = calm;
        for (auto it = changes.begin(); it != changes.end(); ++it)
            s.insert(it.key(), it.value());
        return s;
    };

    QTest::newRow("calm: healthy") << calm << running << qint64(0) << "Capture"
                                   << QStringList{"ok: Capture running (Capturing 1920x1080 @ 30 fps)"} << "healthy";
    // Mixed-case "LoSt" still counts as a fault, so status matching ignores case. Any bad finding
    // makes the verdict degraded.
    QTest::newRow("Lost in any case") << calm << with(running, {{"captureStatus", "Output LoSt, retrying"}})
                                      << qint64(0) << "Capture"
                                      << QStringList{"bad: Capture reports a fault: Output LoSt, retrying"}
                                      << "degraded";
    QTest::newRow("failed") << calm << with(running, {{"captureStatus", "XShmGetImage FAILED"}}) << qint64(0)
                            << "Capture" << QStringList{"bad: Capture reports a fault: XShmGetImage FAILED"}
                            << "degraded";
    QTest::newRow("shared memory read")
        << calm << with(running, {{"captureStatus", "X shared memory read failed (BadMatch)"}}) << qint64(0)
        << "Capture" << QStringList{"bad: Capture reports a fault: X shared memory read failed (BadMatch)"}
        << "degraded";
    QTest::newRow("shared memory read, other case")
        << calm << with(running, {{"captureStatus", "x shared memory read FAILED (badmatch)"}}) << qint64(0)
        << "Capture" << QStringList{"bad: Capture reports a fault: x shared memory read FAILED (badmatch)"}
        << "degraded";
    // Publishing while capture is inactive is reported under Capture, not under Platforms.
    QTest::newRow("publishing to Twitch without capture")
        << calm
        << with(running, {{"captureActive", false},
                          {"twitchPublishing", true},
                          {"twitchIngest", "Frankfurt"},
                          {"twitchPacketsSent", 42}})
        << qint64(0) << "Capture" << QStringList{"bad: Publishing, but screen capture is not running"} << "degraded";
    QTest::newRow("publishing to Twitch: the platform")
        << calm << with(running, {{"twitchPublishing", true}, {"twitchIngest", "Frankfurt"}, {"twitchPacketsSent", 42}})
        << qint64(0) << "Platforms" << QStringList{"ok: Live on Twitch (Frankfurt, 42 packets)"} << "healthy";
    QTest::newRow("viewer stream without capture")
        << calm << with(running, {{"captureActive", false}, {"publishing", true}}) << qint64(0) << "Capture"
        << QStringList{"bad: Publishing, but screen capture is not running"} << "degraded";
    // Empty telemetry yields only an info finding, and the verdict stays healthy.
    QTest::newRow("nothing known: idle") << calm << QVariantMap() << qint64(0) << "Capture"
                                         << QStringList{"info: Capture is idle"} << "healthy";
    QTest::newRow("running without status") << calm << with(running, {{"captureStatus", ""}}) << qint64(0) << "Capture"
                                            << QStringList{"ok: Capture running (no status)"} << "healthy";
    // The average is shown to one decimal, so 29.56 becomes 29.6, and it is set against a 30 fps
    // cap.
    QTest::newRow("average fps and the default cap")
        << summaryWith({{"avgCaptureFps", 29.56}}) << running << qint64(0) << "Capture"
        << QStringList{"ok: Capture running (Capturing 1920x1080 @ 30 fps)",
                       "info: Average capture 29.6 fps against a 30 fps cap (frames arrive only when the screen "
                       "changes)"}
        << "healthy";

    const QVariantMap encoding = with(running, {{"encoding", true}, {"encoder", "libx264"}});
    // At 9.9 captured fps the encoder ratio is not judged, so even 1 encoded fps reads ok.
    QTest::newRow("encoder 9.9/1: under the floor")
        << calm << with(encoding, {{"captureFps", 9.9}, {"encodeFps", 1.0}}) << qint64(0) << "Encoder"
        << QStringList{"ok: Encoder libx264"} << "healthy";
    // 14.9 of 30 is under half and bad, while exactly 15 of 30 is ok, so the boundary is half the
    // capture rate.
    QTest::newRow("encoder 30/14.9") << calm << with(encoding, {{"captureFps", 30.0}, {"encodeFps", 14.9}}) << qint64(0)
                                     << "Encoder"
                                     << QStringList{"bad: Encoder is keeping up with only 14.9 of 30.0 captured fps"}
                                     << "degraded";
    QTest::newRow("encoder 30/15") << calm << with(encoding, {{"captureFps", 30.0}, {"encodeFps", 15.0}}) << qint64(0)
                                   << "Encoder" << QStringList{"ok: Encoder libx264"} << "healthy";
    // When encoding is false, the Encoder area has no findings at all.
    QTest::newRow("encoder 30/1, not encoding")
        << calm << with(running, {{"captureFps", 30.0}, {"encodeFps", 1.0}, {"encoding", false}}) << qint64(0)
        << "Encoder" << QStringList() << "healthy";
    // With no encoder name in telemetry, the name comes from the summary.
    QTest::newRow("encoder name from the summary") << summaryWith({{"encoder", "libx265"}}) << running << qint64(0)
                                                   << "Encoder" << QStringList{"ok: Encoder libx265"} << "healthy";

    // Zero drops is ok, 100 is still watch, and 101 turns bad.
    for (const auto &[drops, finding, verdict] :
         {std::tuple{0, "ok: No backlog drops this session", "healthy"},
          std::tuple{100, "watch: 100 frames dropped for slow viewers this session", "watch"},
          std::tuple{101, "bad: 101 frames dropped for slow viewers this session", "degraded"}})
        QTest::addRow("drops %d", drops) << summaryWith({{"backlogDrops", drops}}) << running << qint64(0) << "Network"
                                         << QStringList{finding} << verdict;
    // 75% scale raises nothing, while 74% adds a watch finding after the drop line.
    QTest::newRow("scale 75") << summaryWith({{"minScalePercent", 75}}) << running << qint64(0) << "Network"
                              << QStringList{"ok: No backlog drops this session"} << "healthy";
    QTest::newRow("scale 74") << summaryWith({{"minScalePercent", 74}}) << running << qint64(0) << "Network"
                              << QStringList{"ok: No backlog drops this session",
                                             "watch: Resolution was scaled down to 74% to hold the stream"}
                              << "watch";
    // Latency -1 and 0 add no finding, up to 500 is ok, up to 1500 is watch, and 1501 is bad.
    for (const auto &[latency, level, verdict] :
         {std::tuple{-1, "", "healthy"}, std::tuple{0, "", "healthy"}, std::tuple{500, "ok", "healthy"},
          std::tuple{501, "watch", "watch"}, std::tuple{1500, "watch", "watch"}, std::tuple{1501, "bad", "degraded"}}) {
        QStringList expected{"ok: No backlog drops this session"};
        // Rows with an empty level expect only the drop line.
        if (*level)
            expected << QStringLiteral("%1: Viewer latency %2 ms").arg(QLatin1String(level)).arg(latency);
        QTest::addRow("latency %d", latency)
            << calm << with(running, {{"viewerLatencyMs", latency}}) << qint64(0) << "Network" << expected << verdict;
    }

    // Deny and rejected add up to 3. Allow verdicts are not counted.
    QTest::newRow("denied and rejected") << summaryWith(
                                                {{"verdicts", QJsonObject{{"allow", 9}, {"deny", 1}, {"rejected", 2}}}})
                                         << running << qint64(0) << "Governance"
                                         << QStringList{"watch: 3 action(s) denied or rejected - see the audit trail"}
                                         << "watch";
    // 24.4 s is shown as 24 s, and an info finding leaves the verdict healthy.
    QTest::newRow("masked") << summaryWith({{"maskCount", 3}, {"maskedSec", 24.4}}) << running << qint64(0) << "Privacy"
                            << QStringList{"info: Privacy mask engaged 3 time(s), 24 s total"} << "healthy";

    // 2048 MB is ok, anything above it up to 4096 is watch, and 4097 is bad. The zero row expects
    // no memory finding at all.
    for (const auto &[megabytes, level, verdict] :
         {std::tuple{0.0, "", "healthy"}, std::tuple{2048.0, "ok", "healthy"}, std::tuple{2048.5, "watch", "watch"},
          std::tuple{4096.0, "watch", "watch"}, std::tuple{4097.0, "bad", "degraded"}}) {
        QStringList expected;
        if (*level)
            expected << QStringLiteral("%1: Private memory %2 MB")
                            .arg(QLatin1String(level), QString::number(megabytes, 'f', 0));
        QTest::addRow("private %.1f MB", megabytes)
            << calm << with(running, {{"privateMB", megabytes}}) << qint64(0) << "Process" << expected << verdict;
    }
    // A handle count is watched when it exceeds 10000 or 80% of a known limit. For example, 80% of
    // 1024 is 819.2, so 820 is watched and 819 is not. 80% of 8192 is 6553.6, so 6554 is watched
    // and 6553 is not. With the large limit, 10001 is watched through the fixed figure.
    for (const auto &[handles, limit, watched] :
         {std::tuple{10000, 0, false}, std::tuple{10001, 0, false}, std::tuple{10000, 1048576, false},
          std::tuple{10001, 1048576, true}, std::tuple{819, 1024, false}, std::tuple{820, 1024, true},
          std::tuple{6553, 8192, false}, std::tuple{6554, 8192, true}}) {
        // Without a known limit the fixed figure holds.
        const bool watch = watched || (limit == 0 && handles > 10000);
        // The baseline's 300 MB adds an ok memory line ahead of any handle finding in the Process
        // area.
        QStringList expected{"ok: Private memory 300 MB"};
        if (watch)
            expected << QStringLiteral("watch: %1 open handles (possible leak)").arg(handles);
        QTest::addRow("%d handles, limit %d", handles, limit)
            << calm << with(running, {{"handles", handles}}) << qint64(limit) << "Process" << expected
            << (watch ? "watch" : "healthy");
    }
}

void TestGovernorSession::analyseHealth()
{
    QFETCH(QJsonObject, summary);
    QFETCH(QVariantMap, telemetry);
    QFETCH(qint64, openFileLimit);
    QFETCH(QString, area);
    QFETCH(QStringList, findings);
    QFETCH(QString, verdict);

    // The global function is called with the scope prefix so the name does not resolve to this
    // class's test slot of the same name.
    const QJsonObject analysis = ::analyseHealth(summary, telemetry, openFileLimit);
    QCOMPARE(findingsIn(analysis, area), findings);
    QCOMPARE(analysis.value(u"verdict").toString(), verdict);
    // Recounts bad and watch levels across all areas, so the report's totals must agree with its
    // own findings.
    int bad = 0;
    int watch = 0;
    for (const QJsonValue &finding : analysis.value(u"findings").toArray()) {
        bad += finding[u"level"].toString() == u"bad";
        watch += finding[u"level"].toString() == u"watch";
    }
    QCOMPARE(analysis.value(u"bad").toInt(), bad);
    QCOMPARE(analysis.value(u"watch").toInt(), watch);
}

void TestGovernorSession::reportFileAndName()
{
    auto governor = makeGovernor(m_clock);
    // One tick before writing, so the report has telemetry to show.
    governor->tick();
    const QString path = governor->writeHealthReport();
    // The name carries the UTC wall time to the second, and the file lands in the data folder.
    QCOMPARE(path, QDir(dataFolder()).absoluteFilePath(QStringLiteral("health-report-20240501-180307.html")));
    const QByteArray page = readFile(path);
    QVERIFY(page.startsWith("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
    QVERIFY(page.endsWith("</section></main></body></html>\n"));
    // The clock has not moved, so the generated time and the session start read the same.
    QVERIFY(page.contains("<p class=\"sub\">Generated Wed 5/1/2024 6:03 PM &middot; session started Wed 5/1/2024 "
                          "6:03 PM</p>"));
    QVERIFY(page.contains("<span class=\"ar\">empty</span><span>No interventions this session</span>"));

    // Within the same second the later report replaces the earlier.
    governor->operatorAction(QStringLiteral("RequestKeyframe"));
    QCOMPARE(governor->writeHealthReport(), path);
    QVERIFY(!readFile(path).contains("No interventions this session"));
    // One second later the name changes, so an earlier report is kept.
    m_clock->advance(1000);
    QVERIFY(governor->writeHealthReport().endsWith(QStringLiteral("health-report-20240501-180308.html")));
}

void TestGovernorSession::reportInAnUnwritableFolder()
{
    auto governor = makeGovernor(m_clock);
    {
        // Both guards end with this block, so the folder is writable again before the listings
        // below.
        ReadOnlyFolder folder(dataFolder());
        FileModesHonoured modes;
        // An empty string reports that no file was written.
        QCOMPARE(governor->writeHealthReport(), QString());
    }
    // Neither a report nor any leftover HTML or temporary file may appear once the write has
    // failed.
    QCOMPARE(QDir(dataFolder()).entryList({QStringLiteral("health-report-*")}, QDir::Files | QDir::Hidden),
             QStringList());
    QCOMPARE(QDir(dataFolder()).entryList({QStringLiteral("*.html*")}, QDir::Files | QDir::Hidden), QStringList());
}

int main(int argc, char **argv)
{
    // Local dates in the texts are compared with the clock's UTC; no display
    // of another test may put a window in front of the privacy rule.
    qputenv("TZ", "UTC");
    // Offscreen platform with DISPLAY removed, so no window from a real display can appear.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    // The application object provides qApp for quitApplication and the event loop that the queued
    // calls and QTRY polling rely on.
    QGuiApplication app(argc, argv);
    TestGovernorSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_governorsession.moc"
