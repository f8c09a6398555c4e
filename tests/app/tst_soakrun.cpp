// The application's soak run, unattended from start to end: "--soak 1" on the
// test display writes a row at once and every 30 s, quits by itself after a
// minute and leaves its session summary. While it runs, the test reads the
// process's descriptors and threads from /proc and holds the rows to them.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct ProcSample
{
    int descriptors = -1;
    int threads = -1;
};

// The figures as another process sees them (the descriptor of the listing
// itself is this process's, not the application's).
ProcSample sampleProc(qint64 pid)
{
    ProcSample sample;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    const QDir fd(proc + QStringLiteral("/fd"));
    if (fd.exists())
        sample.descriptors = int(fd.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    QFile status(proc + QStringLiteral("/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Threads:"))
                sample.threads = line.mid(8).trimmed().toInt();
        }
    }
    return sample;
}

struct ProcRange
{
    ProcSample low;
    ProcSample high;
};

ProcRange rangeOf(const QList<QPair<qint64, ProcSample>> &samples)
{
    if (samples.isEmpty())
        return {};
    ProcRange range{samples.first().second, samples.first().second};
    for (const auto &[atMs, sample] : samples) {
        range.low.descriptors = qMin(range.low.descriptors, sample.descriptors);
        range.low.threads = qMin(range.low.threads, sample.threads);
        range.high.descriptors = qMax(range.high.descriptors, sample.descriptors);
        range.high.threads = qMax(range.high.threads, sample.threads);
    }
    return range;
}

QList<QByteArray> rowsOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast(); // after the last line end
    return lines;
}

} // namespace

class TestSoakRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void soakOfOneMinute();

private:
    QString m_app;
};

void TestSoakRun::initTestCase()
{
    m_app = qEnvironmentVariable("TAVREL_APP");
    if (m_app.isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs the application binary and a display (run through scripts/test.sh)");
}

void TestSoakRun::soakOfOneMinute()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString data = home.filePath(QStringLiteral("data/ZodidiVtApp"));
    const QString soak = data + QStringLiteral("/tavrelstream-soak.csv");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer sinceStart;
    sinceStart.start();
    app.start(m_app, {QStringLiteral("--soak"), QStringLiteral("1"), QStringLiteral("--no-crash-guard")});
    QVERIFY2(app.waitForStarted(10000), qPrintable(app.errorString()));
    const qint64 pid = app.processId();

    // The telemetry a row carries is at most one governor tick (2 s) old, and
    // the process's threads come and go (pool workers, the AI's grab): a row
    // is held to the lowest and highest /proc figures of the 3 s before it
    // appeared.
    QList<ProcRange> atRow;
    QList<QPair<qint64, ProcSample>> recent;
    QList<QByteArray> rows;
    while (app.state() != QProcess::NotRunning && sinceStart.elapsed() < 150000) {
        const qint64 nowMs = sinceStart.elapsed();
        const ProcSample sample = sampleProc(pid);
        if (sample.threads > 0) // not after the process has gone
            recent << qMakePair(nowMs, sample);
        while (!recent.isEmpty() && recent.first().first < nowMs - 3000)
            recent.removeFirst();
        const QList<QByteArray> now = rowsOf(soak);
        while (atRow.size() < now.size() - 1) // the header is no row
            atRow << rangeOf(recent);
        rows = now;
        app.waitForFinished(20); // the last row comes just before the quit: look at once
    }
    const qint64 ranMs = sinceStart.elapsed();
    if (app.state() != QProcess::NotRunning) {
        app.kill();
        app.waitForFinished(5000);
        QFAIL("the soak run did not quit by itself");
    }
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    // A minute after the window is complete; start-up comes before it.
    QVERIFY2(ranMs >= 60000 && ranMs < 120000, qPrintable(QString::number(ranMs)));

    rows = rowsOf(soak);
    QCOMPARE(rows.value(0), QByteArray("utc,minute,workingSetMB,privateMB,handles,threads,captureFps,encodeFps,"
                                       "sentMbps,viewers,viewerLatencyMs,backlogDrops,liveBitrateKbps,"
                                       "liveScalePercent"));
    QCOMPARE(rows.size(), 4);
    QCOMPARE(atRow.size(), 3);
    QList<QList<QByteArray>> fields;
    for (int i = 1; i < rows.size(); ++i) {
        fields << rows.at(i).split(',');
        QCOMPARE(fields.last().size(), 14);
    }
    QCOMPARE(fields.at(0).at(1), QByteArray("0"));
    QCOMPARE(fields.at(1).at(1), QByteArray("0"));
    QCOMPARE(fields.at(2).at(1), QByteArray("1"));
    const QDateTime first = QDateTime::fromString(QString::fromLatin1(fields.at(0).at(0)), Qt::ISODate);
    const QDateTime last = QDateTime::fromString(QString::fromLatin1(fields.at(2).at(0)), Qt::ISODate);
    QVERIFY(first.isValid() && first.timeSpec() == Qt::UTC);
    QVERIFY2(qAbs(first.secsTo(last) - 60) <= 2, qPrintable(QString::number(first.secsTo(last))));

    // The later rows carry the process's own figures, and the links' values.
    for (int i = 1; i < 3; ++i) {
        const QList<QByteArray> &row = fields.at(i);
        const int handles = row.at(4).toInt();
        const int threads = row.at(5).toInt();
        const ProcRange &proc = atRow.at(i);
        QVERIFY2(proc.low.threads > 0, "no /proc figures before the row");
        // Within `slack` of what /proc showed in the span before the row.
        const auto within = [i](const char *what, int value, int low, int high, int slack) {
            return value >= low - slack && value <= high + slack ? QString()
                                                                 : QStringLiteral("row %1: %2 %3, /proc %4..%5")
                                                                       .arg(i)
                                                                       .arg(value)
                                                                       .arg(QLatin1StringView(what))
                                                                       .arg(low)
                                                                       .arg(high);
        };
        const QString handlesOff = within("handles", handles, proc.low.descriptors, proc.high.descriptors, 8);
        QVERIFY2(handlesOff.isEmpty(), qPrintable(handlesOff));
        const QString threadsOff = within("threads", threads, proc.low.threads, proc.high.threads, 2);
        QVERIFY2(threadsOff.isEmpty(), qPrintable(threadsOff));
        QVERIFY(row.at(2).toDouble() > 10 && row.at(3).toDouble() > 1); // resident and private MB
        for (int column : {6, 9, 12, 13}) // captureFps, viewers, liveBitrateKbps, liveScalePercent
            QVERIFY2(!row.at(column).isEmpty(), qPrintable(QString::number(column)));
    }

    const QJsonObject summary = QJsonDocument::fromJson([&] {
                                    QFile file(data + QStringLiteral("/last_session.json"));
                                    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                                }())
                                    .object();
    QVERIFY2(summary.value(u"durationSec").toInt() >= 60,
             qPrintable(QString::number(summary.value(u"durationSec").toInt())));
    QCOMPARE(summary.value(u"minScalePercent").toInt(), 100);
    QVERIFY(summary.value(u"avgCaptureFps").toDouble() > 0);
}

QTEST_GUILESS_MAIN(TestSoakRun)
#include "tst_soakrun.moc"
