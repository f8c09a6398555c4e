// The audit file's bounds: decisions that repeat are written a few at a time
// and counted in "repeats" lines, so that a flood of one request neither
// fills the disk nor loses a decision; and the file moves to its ".1" name
// once it passes its size, at opening and while written.
#include "governance/auditlog.h"
#include "governortestkit.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

namespace {

StreamAction keyframeFrom(const QString &actor, qint32 value = 0)
{
    StreamAction action;
    action.type = ActionType::RequestKeyframe;
    action.value = value;
    action.origin = ActionOrigin::Operator;
    action.actor = actor;
    action.reason = actor + QStringLiteral(" request");
    return action;
}

// The file as "action <actor>" and "repeats <actor> <count>" lines.
QStringList events(const QString &path)
{
    QStringList out;
    for (const QJsonObject &line : auditLines(path)) {
        const QString event = line.value(u"event").toString();
        out << (event == u"repeats" ? QStringLiteral("repeats %1 %2")
                                          .arg(line.value(u"origin").toString())
                                          .arg(line.value(u"count").toInteger())
                                    : QStringLiteral("%1 %2").arg(event, line.value(u"origin").toString()));
    }
    return out;
}

QStringList repeated(const QString &text, int times)
{
    QStringList out;
    for (int i = 0; i < times; ++i)
        out << text;
    return out;
}

} // namespace

class TestAuditLog : public QObject
{
    Q_OBJECT

private slots:
    void repeatsAreCountedNotWritten_data();
    void repeatsAreCountedNotWritten();
    void largeFileMovesAsideAtOpening();
    void fileMovesAsideOnceFull();
    void folderInThePreviousPlaceIsMovedAside_data();
    void folderInThePreviousPlaceIsMovedAside();

private:
    QTemporaryDir m_folder;
};

void TestAuditLog::repeatsAreCountedNotWritten_data()
{
    // Each step: "<actor> <decisions>" decided at once, "+<ms>" moves the
    // clock, "flush" asks for the counts that are due, "close" ends the log.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    const int burst = AuditRepeats::kBurstLines;
    QTest::addRow("a flood of one decision: a burst, then its count once due")
        << QStringList{"ctl 1000", "+30000", "flush", "+30000", "flush"}
        << repeated("action ctl", burst) + QStringList{QStringLiteral("repeats ctl %1").arg(1000 - burst)};
    QTest::addRow("an operator's pace is written whole") << [] {
        QStringList steps;
        for (int i = 0; i < 3 * AuditRepeats::kBurstLines; ++i)
            steps << "op 1" << QStringLiteral("+%1").arg(AuditRepeats::kRefillMs);
        return steps + QStringList{"close"};
    }() << repeated("action op", 3 * burst);
    QTest::addRow("the count goes before the next line written")
        << QStringList{QStringLiteral("ctl %1").arg(burst + 5), QStringLiteral("+%1").arg(AuditRepeats::kRefillMs),
                       "ctl 1", "close"}
        << repeated("action ctl", burst) + QStringList{"repeats ctl 5", "action ctl"};
    QTest::addRow("each requester has a budget of its own")
        << QStringList{QStringLiteral("a %1").arg(burst + 3), QStringLiteral("b %1").arg(burst + 4), "close"}
        << repeated("action a", burst) + repeated("action b", burst) + QStringList{"repeats a 3", "repeats b 4"};
    QTest::addRow("nothing is lost when the log closes mid-flood")
        << QStringList{"ctl 500", "+1000", "ctl 500", "close"}
        << repeated("action ctl", burst) + QStringList{QStringLiteral("repeats ctl %1").arg(1000 - burst)};
}

void TestAuditLog::repeatsAreCountedNotWritten()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    const QString path = m_folder.filePath(QString::fromLatin1(QTest::currentDataTag()).left(20) + ".jsonl");
    auto log = std::make_unique<AuditLog>(path);
    qint64 monotonicMs = 1000000;
    QDateTime utc(QDate(2024, 5, 1), QTime(18, 0), Qt::UTC);
    QHash<QString, qint64> decided;
    for (const QString &step : steps) {
        if (step.startsWith(u'+')) {
            monotonicMs += step.mid(1).toLongLong();
            utc = utc.addMSecs(step.mid(1).toLongLong());
        } else if (step == u"flush") {
            log->flushRepeats(utc, monotonicMs);
        } else if (step == u"close") {
            log.reset();
        } else {
            const QStringList parts = step.split(u' ');
            for (int i = 0; i < parts[1].toInt(); ++i)
                log->writeAction(keyframeFrom(parts[0]), QStringLiteral("allow"),
                                 QStringLiteral("keyframes are harmless"), true, QStringLiteral("supervised"), {}, utc,
                                 monotonicMs);
            decided[parts[0]] += parts[1].toInt();
        }
    }
    QCOMPARE(events(path), expected);
    // Every decision is in the file, as a line or in a count, and a count
    // carries the times of the first and the last it stands for.
    for (const QJsonObject &line : auditLines(path)) {
        const bool count = line.value(u"event").toString() == u"repeats";
        decided[line.value(u"origin").toString()] -= count ? line.value(u"count").toInteger() : 1;
        if (count) {
            QCOMPARE(line.value(u"type").toString(), QStringLiteral("RequestKeyframe"));
            QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("allow"));
            QVERIFY(line.value(u"first").toString() <= line.value(u"last").toString());
        }
    }
    for (auto it = decided.cbegin(); it != decided.cend(); ++it)
        QCOMPARE(it.value(), 0);
}

// A file left over past the limit starts its next generation at opening,
// replacing the previous one; the new file takes the lines.
void TestAuditLog::largeFileMovesAsideAtOpening()
{
    const QString path = m_folder.filePath(QStringLiteral("opening.jsonl"));
    {
        QFile old(path + ".1");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older generation\n");
        QFile full(path);
        QVERIFY(full.open(QIODevice::WriteOnly));
        full.write(QByteArray(AuditLog::kRotateBytes + 1, 'x') + '\n');
    }
    AuditLog log(path);
    log.writeAction(keyframeFrom(QStringLiteral("op")), QStringLiteral("allow"), QString(), true,
                    QStringLiteral("supervised"), {}, QDateTime::currentDateTimeUtc(), 1000);
    QCOMPARE(QFileInfo(path + ".1").size(), AuditLog::kRotateBytes + 2);
    QCOMPARE(events(path), QStringList{"action op"});
}

// Written past the limit, the file moves aside and a new one goes on; no
// line is cut or lost across the two.
void TestAuditLog::fileMovesAsideOnceFull()
{
    const QString path = m_folder.filePath(QStringLiteral("running.jsonl"));
    AuditLog log(path);
    // Lines of some 4 KiB, each a decision of its own.
    const QVariantMap telemetry{{QStringLiteral("note"), QString(4000, u'n')}};
    const int count = int(AuditLog::kRotateBytes / 4000) + 50;
    for (int i = 1; i <= count; ++i)
        log.writeAction(keyframeFrom(QStringLiteral("op"), i), QStringLiteral("allow"), QString(), true,
                        QStringLiteral("supervised"), telemetry, QDateTime::currentDateTimeUtc(), 1000);
    QVERIFY(QFileInfo(path + ".1").size() > AuditLog::kRotateBytes);
    QVERIFY(QFileInfo(path).size() < AuditLog::kRotateBytes);
    QList<qint64> values;
    for (const QString &file : {path + ".1", path}) {
        for (const QJsonObject &line : auditLines(file))
            values << line.value(u"value").toInteger();
    }
    QCOMPARE(values.size(), count);
    QCOMPARE(values.first(), 1);
    QCOMPARE(values.last(), count);
}

void TestAuditLog::folderInThePreviousPlaceIsMovedAside_data()
{
    QTest::addColumn<bool>("atOpening"); // the file is past its limit when opened, or grows past it
    QTest::addRow("at opening") << true;
    QTest::addRow("while written") << false;
}

// A folder where the previous part goes cannot be replaced by the file: it
// is moved aside with what it holds, and the file starts a new part instead
// of growing without end.
void TestAuditLog::folderInThePreviousPlaceIsMovedAside()
{
    QFETCH(bool, atOpening);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("audit.jsonl"));
    QVERIFY(QDir().mkpath(path + ".1"));
    {
        QFile inside(path + ".1/kept.txt");
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.write("someone's file\n");
        QFile full(path);
        QVERIFY(full.open(QIODevice::WriteOnly));
        if (atOpening)
            full.write(QByteArray(AuditLog::kRotateBytes + 1, 'x') + '\n');
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^TavrelStream: a folder stood where the audit log's previous part goes")));
    AuditLog log(path);
    const QVariantMap telemetry{{QStringLiteral("note"), QString(4000, u'n')}};
    const int count = atOpening ? 1 : int(AuditLog::kRotateBytes / 4000) + 50;
    for (int i = 1; i <= count; ++i)
        log.writeAction(keyframeFrom(QStringLiteral("op"), i), QStringLiteral("allow"), QString(), true,
                        QStringLiteral("supervised"), telemetry, QDateTime::currentDateTimeUtc(), 1000);
    QVERIFY(QFileInfo(path + ".1").isFile());
    QVERIFY(QFileInfo(path + ".1").size() > AuditLog::kRotateBytes);
    QVERIFY(QFileInfo(path).size() < AuditLog::kRotateBytes);
    const QStringList aside =
        QDir(folder.path()).entryList({QStringLiteral("audit.jsonl.1.moved-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(aside.size(), 1);
    QFile kept(QDir(folder.filePath(aside.first())).filePath(QStringLiteral("kept.txt")));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("someone's file\n"));
}

QTEST_GUILESS_MAIN(TestAuditLog)
#include "tst_auditlog.moc"
