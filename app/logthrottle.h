#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

// Decides, message by message, what the log writes, so that one source that
// repeats itself (a peer flooding a listener, a device that keeps failing)
// can neither fill the disk nor bury every other line.
//
// Messages of one shape (the same level and text once every run of digits
// is made one: addresses, ports, counters and pointers differ from line to
// line of one flood) share a budget of kBurstLines lines that refills by one
// line every kRefillMs. What is left out is counted and reported in one line
// per shape at most every kSummaryEveryMs, with the last text left out. A
// line that repeats every few seconds forever is thus written kBurstLines
// times and then once a minute at most, as its count.
//
// Over all shapes the log writes at most kBudgetBytes at once and
// kBudgetBytesPerMinute after that; what is over is counted and reported
// the same way. Fatal messages are always written.
//
// Not thread-safe: the log's mutex guards it.
class LogThrottle
{
public:
    static constexpr int kBurstLines = 10;
    static constexpr qint64 kRefillMs = 60000;
    static constexpr qint64 kSummaryEveryMs = 60000;
    // A shape not seen for this long is forgotten (after its count is written).
    static constexpr qint64 kForgetAfterMs = 600000;
    static constexpr int kMaxShapes = 512;
    static constexpr qint64 kBudgetBytes = 256 * 1024;
    static constexpr qint64 kBudgetBytesPerMinute = 480 * 1024;
    // Shapes are told apart by this much of their text.
    static constexpr int kShapeChars = 160;

    struct Line
    {
        QtMsgType type = QtInfoMsg;
        QString text;
    };

    // Whether `message` is written now. Count lines that fell due (of this
    // shape or, at most once a second, of any) are appended to `due`; they
    // go into the log before the message.
    bool admit(QtMsgType type, const QString &message, qint64 nowMs, QList<Line> *due);
    // The count lines due by `nowMs` (for a periodic look while nothing is logged).
    QList<Line> takeDue(qint64 nowMs);

    static QString shapeOf(QtMsgType type, const QString &message);

private:
    struct Shape
    {
        QtMsgType type = QtInfoMsg;
        double lines = kBurstLines; // budget left, in lines
        qint64 refilledAtMs = 0;
        qint64 lastSeenMs = 0;
        qint64 leftOut = 0;
        qint64 leftOutSinceMs = 0;
        QString lastLeftOut;
    };

    static Line countLine(const Shape &shape, qint64 nowMs);
    bool spendBytes(qint64 bytes, qint64 nowMs);
    void scan(qint64 nowMs, QList<Line> *due);
    void makeRoom(QList<Line> *due);
    void takeBudgetCount(qint64 nowMs, QList<Line> *due);

    QHash<QString, Shape> m_shapes;
    double m_budgetBytes = kBudgetBytes;
    qint64 m_budgetRefilledAtMs = -1;
    qint64 m_overBudget = 0; // lines left out for the byte budget since the last count
    qint64 m_overBudgetSinceMs = 0;
    qint64 m_scannedAtMs = 0;
};
