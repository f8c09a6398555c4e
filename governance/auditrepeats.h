#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

// Decides, decision by decision, which lines the audit log writes, so that a
// requester that repeats itself (a remote controller sending the same hotkey
// in batches, an agent proposing in a loop) can neither fill the disk nor
// bury every other decision.
//
// Decisions alike in all but their time and telemetry (one "shape") share a
// budget of kBurstLines lines that refills by one line every kRefillMs. What
// is left out is counted, and the count is written as one line before the
// next line of its shape that is written, or once kSummaryEveryMs have passed
// since the first decision it counts, whichever comes first (and whatever is
// still owed when the log closes). An operator who clicks the same button
// now and then is never held back; a flood of thousands a second leaves a
// few lines a minute.
//
// Not thread-safe: the governor's thread only.
class AuditRepeats
{
public:
    static constexpr int kBurstLines = 20;
    static constexpr qint64 kRefillMs = 6000;
    static constexpr qint64 kSummaryEveryMs = 60000;
    // A shape not seen for this long is forgotten (after its count is written).
    static constexpr qint64 kForgetAfterMs = 600000;
    static constexpr int kMaxShapes = 256;

    // Decisions of one shape that were left out.
    struct Count
    {
        QJsonObject shape; // the fields the left-out lines had in common
        qint64 count = 0;
        QDateTime firstUtc; // the first and the last left out
        QDateTime lastUtc;
    };

    // Whether the decision of this shape is written now. `shape` holds its
    // fields (its key is made of them). Counts that fell due (of this shape
    // or, at most once a second, of any) are appended to `due`; they go into
    // the file before the decision.
    bool admit(const QJsonObject &shape, qint64 nowMs, const QDateTime &utcNow, QList<Count> *due);
    // The counts due by `nowMs` (for a periodic look while nothing is decided).
    QList<Count> takeDue(qint64 nowMs);
    // Every count still owed, due or not (the log closes).
    QList<Count> takeAll();

private:
    struct Shape
    {
        QJsonObject fields;
        double lines = kBurstLines; // budget left, in lines
        qint64 refilledAtMs = 0;
        qint64 lastSeenMs = 0;
        qint64 leftOut = 0;
        qint64 leftOutSinceMs = 0;
        QDateTime firstLeftOutUtc;
        QDateTime lastLeftOutUtc;
        quint64 leftOutOrder = 0; // counts become due in the order their floods began
    };

    static Count takeCount(Shape &shape);
    // The counts of the shapes `take` picks, oldest flood first.
    QList<Count> takeCounts(const std::function<bool(const Shape &)> &take);
    void scan(qint64 nowMs, QList<Count> *due);
    void makeRoom(QList<Count> *due);

    QHash<QString, Shape> m_shapes;
    qint64 m_scannedAtMs = 0;
    quint64 m_floodsBegun = 0;
};
