// What the log writes while lines repeat: a burst per shape, then a count of
// what was left out, and a byte budget over every shape. Time is injected.
#include "app/logthrottle.h"

#include <QRegularExpression>
#include <QtTest>

namespace {
// A word made of letters only, different for every n: such lines are of
// different shapes (digits do not tell shapes apart).
QString word(int n)
{
    QString text;
    do {
        text += QChar(u'a' + n % 26);
        n /= 26;
    } while (n > 0);
    return text;
}

struct Outcome
{
    qint64 written = 0;
    qint64 writtenBytes = 0;
    qint64 counted = 0; // lines the count lines say were left out
    QStringList counts;
};

const QRegularExpression kShapeCount(QStringLiteral(R"(^\((\d+) similar lines left out in \d+ s, the last:\) )"));
const QRegularExpression kBudgetCount(QStringLiteral(R"(^log: (\d+) lines left out in \d+ s, over the log's )"));

void tally(const QList<LogThrottle::Line> &due, Outcome *outcome)
{
    for (const LogThrottle::Line &line : due) {
        outcome->counts << line.text;
        QRegularExpressionMatch match = kShapeCount.match(line.text);
        if (!match.hasMatch())
            match = kBudgetCount.match(line.text);
        QVERIFY2(match.hasMatch(), qPrintable(line.text));
        outcome->counted += match.captured(1).toLongLong();
    }
}
} // namespace

class TestLogThrottle : public QObject
{
    Q_OBJECT

private slots:
    void everyLineIsWrittenOrCounted_data();
    void everyLineIsWrittenOrCounted();
    void countNamesTheLastLineLeftOut();
    void shapesIgnoreDigitsOnly_data();
    void shapesIgnoreDigitsOnly();
    void fatalIsNeverHeldBack();
};

// Lines of `shapes` shapes in turn, one every `everyMs`, for `forMs`; then a
// look a minute later collects the last counts. Whatever is not written
// must be in a count, and what is written stays within the given bounds.
void TestLogThrottle::everyLineIsWrittenOrCounted_data()
{
    QTest::addColumn<int>("shapes");
    QTest::addColumn<int>("textChars");
    QTest::addColumn<qint64>("everyMs");
    QTest::addColumn<qint64>("forMs");
    QTest::addColumn<qint64>("maxWritten");
    QTest::addColumn<qint64>("minWritten");

    // One peer refused 3,000 times a second for a minute.
    QTest::addRow("one shape flooding") << 1 << 60 << qint64(0) << qint64(60000) << qint64(LogThrottle::kBurstLines + 1)
                                        << qint64(LogThrottle::kBurstLines);
    // A missing device tried every 5 s for an hour: its burst, then about
    // one line a minute, not 720.
    QTest::addRow("a warning every 5 s for an hour")
        << 1 << 60 << qint64(5000) << qint64(3600000) << qint64(LogThrottle::kBurstLines + 61)
        << qint64(LogThrottle::kBurstLines + 55);
    // Quiet, different lines: all of them.
    QTest::addRow("a few different lines") << 50 << 60 << qint64(1000) << qint64(50000) << qint64(50) << qint64(50);
    // Many shapes, each within its burst: the byte budget holds.
    QTest::addRow("thousands of shapes at once")
        << 5000 << 200 << qint64(0) << qint64(5000)
        << qint64((LogThrottle::kBudgetBytes + 5000 * LogThrottle::kBudgetBytesPerMinute / 60000) / 200 + 1)
        << qint64(1000);
}

void TestLogThrottle::everyLineIsWrittenOrCounted()
{
    QFETCH(int, shapes);
    QFETCH(int, textChars);
    QFETCH(qint64, everyMs);
    QFETCH(qint64, forMs);
    QFETCH(qint64, maxWritten);
    QFETCH(qint64, minWritten);

    LogThrottle throttle;
    Outcome outcome;
    qint64 total = 0;
    const qint64 startMs = 1000000;
    qint64 nowMs = startMs;
    // A flood (everyMs 0) comes at 3 lines a millisecond.
    for (int i = 0; nowMs - startMs < forMs; ++i) {
        // The padding is the same for every line of a shape.
        const QString text = QStringLiteral("viewer: join from 10.0.%1.%2 refused: ").arg(i % 256).arg(i % 7) +
                             word(i % shapes).leftJustified(textChars - 40, u'.');
        QList<LogThrottle::Line> due;
        if (throttle.admit(QtWarningMsg, text, nowMs, &due)) {
            ++outcome.written;
            outcome.writtenBytes += text.size();
        }
        tally(due, &outcome);
        ++total;
        nowMs += everyMs > 0 ? everyMs : (i % 3 == 2 ? 1 : 0);
    }
    tally(throttle.takeDue(nowMs + LogThrottle::kSummaryEveryMs), &outcome);

    QCOMPARE(outcome.written + outcome.counted, total);
    QVERIFY2(outcome.written <= maxWritten && outcome.written >= minWritten,
             qPrintable(QStringLiteral("%1 of %2 written").arg(outcome.written).arg(total)));
    QVERIFY(outcome.writtenBytes <= LogThrottle::kBudgetBytes + forMs * LogThrottle::kBudgetBytesPerMinute / 60000);
    // Counts come at most once a minute per shape (and one for the budget).
    QVERIFY2(outcome.counts.size() <= (shapes + 1) * (forMs / LogThrottle::kSummaryEveryMs + 2),
             qPrintable(QString::number(outcome.counts.size())));
}

void TestLogThrottle::countNamesTheLastLineLeftOut()
{
    LogThrottle throttle;
    QList<LogThrottle::Line> due;
    for (int i = 0; i < LogThrottle::kBurstLines + 5; ++i)
        throttle.admit(QtWarningMsg, QStringLiteral("decode error at %1").arg(i), 0, &due);
    QVERIFY(due.isEmpty());
    QVERIFY(throttle.takeDue(LogThrottle::kSummaryEveryMs - 1).isEmpty()); // not yet
    const QList<LogThrottle::Line> counts = throttle.takeDue(LogThrottle::kSummaryEveryMs);
    QCOMPARE(counts.size(), 1);
    QCOMPARE(counts[0].type, QtWarningMsg);
    QCOMPARE(counts[0].text, QStringLiteral("(5 similar lines left out in 60 s, the last:) decode error at 14"));
    QVERIFY(throttle.takeDue(3 * LogThrottle::kSummaryEveryMs).isEmpty()); // counted once
}

void TestLogThrottle::shapesIgnoreDigitsOnly_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::addRow("addresses and ports") << "obs-websocket: 127.0.0.1:40112 left"
                                         << "obs-websocket: 192.168.10.4:5 left" << true;
    QTest::addRow("pointers") << "[h264 @ 0x55d1e0] error"
                              << "[h264 @ 0x7f0a9b] error" << true;
    QTest::addRow("a word that ends in hex letters") << "h264 decoder"
                                                     << "h265 decoder" << true;
    QTest::addRow("different words") << "viewer: joined"
                                     << "viewer: left" << false;
    QTest::addRow("counts") << "dropped 3 frames"
                            << "dropped 3000 frames" << true;
}

void TestLogThrottle::shapesIgnoreDigitsOnly()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(LogThrottle::shapeOf(QtInfoMsg, a) == LogThrottle::shapeOf(QtInfoMsg, b), same);
    QVERIFY(LogThrottle::shapeOf(QtInfoMsg, a) != LogThrottle::shapeOf(QtWarningMsg, a));
}

void TestLogThrottle::fatalIsNeverHeldBack()
{
    LogThrottle throttle;
    QList<LogThrottle::Line> due;
    for (int i = 0; i < 5 * LogThrottle::kBurstLines; ++i)
        QVERIFY(throttle.admit(QtFatalMsg, QStringLiteral("out of memory"), 0, &due));
}

QTEST_GUILESS_MAIN(TestLogThrottle)
#include "tst_logthrottle.moc"
