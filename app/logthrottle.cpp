/*
 * Decides message by message whether the log writes it, using a refilling line budget per message
 * shape and one shared byte budget. admit refills and spends both budgets on every call and counts
 * what it refuses. The caller writes the count lines that fall due before the message. The scan
 * forgets idle shapes, and makeRoom evicts the least recently seen shape at kMaxShapes.
 */
#include "app/logthrottle.h"

#include <algorithm>

namespace {
// The time stamp, the level letter and their blanks around every text.
constexpr qint64 kLineOverheadBytes = 16;
// admit looks over every shape for due counts at most this often.
constexpr qint64 kScanEveryMs = 1000;
// The last text left out is reported with its count, cut to this.
constexpr int kReportedChars = 400;
} // namespace

QString LogThrottle::shapeOf(QtMsgType type, const QString &message)
{
    QString shape;
    shape.reserve(kShapeChars + 2);
    shape += QChar(u'0' + int(type));
    // A number runs on through hex digits and an "x", so a pointer such as
    // 0x55d1e0 is one number too.
    bool inNumber = false;
    for (const QChar c : QStringView(message).left(kShapeChars)) {
        const bool hexLetter = (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u'x';
        if (c.isDigit() || (inNumber && hexLetter)) {
            if (!inNumber)
                shape += u'#';
            inNumber = true;
            continue;
        }
        inNumber = false;
        shape += c;
    }
    return shape;
}

bool LogThrottle::admit(QtMsgType type, const QString &message, qint64 nowMs, QList<Line> *due)
{
    // The last words of a dying process are never held back.
    if (type == QtFatalMsg)
        return true;
    if (nowMs - m_scannedAtMs >= kScanEveryMs) {
        m_scannedAtMs = nowMs;
        scan(nowMs, due);
    }

    const QString key = shapeOf(type, message);
    auto shape = m_shapes.find(key);
    if (shape == m_shapes.end()) {
        makeRoom(due);
        Shape fresh;
        fresh.type = type;
        fresh.refilledAtMs = nowMs;
        shape = m_shapes.insert(key, fresh);
    }
    shape->lastSeenMs = nowMs;
    // The budget refills with elapsed time, capped at kBurstLines. An empty shape seen again after
    // 30 s has 0.5 lines and is left out; after 60 s it has 1 and is written.
    shape->lines = std::min<double>(kBurstLines, shape->lines + double(nowMs - shape->refilledAtMs) / kRefillMs);
    shape->refilledAtMs = nowMs;
    if (shape->lines < 1) {
        // The first line left out since the last count starts that count's period.
        if (shape->leftOut++ == 0)
            shape->leftOutSinceMs = nowMs;
        shape->lastLeftOut = message.left(kReportedChars);
        // A flood that never pauses still gets its count written once a minute, and its next
        // left-out line starts a new period.
        if (nowMs - shape->leftOutSinceMs >= kSummaryEveryMs) {
            due->append(countLine(*shape, nowMs));
            shape->leftOut = 0;
        }
        return false;
    }
    shape->lines -= 1;
    // The count goes before the line that follows what it counts.
    if (shape->leftOut > 0) {
        due->append(countLine(*shape, nowMs));
        shape->leftOut = 0;
    }

    // The shape's line is already spent when the byte budget refuses. The cost counts characters,
    // so an 84-character text costs 100.
    if (!spendBytes(kLineOverheadBytes + message.size(), nowMs)) {
        if (m_overBudget++ == 0)
            m_overBudgetSinceMs = nowMs;
        return false;
    }
    takeBudgetCount(nowMs, due);
    return true;
}

QList<LogThrottle::Line> LogThrottle::takeDue(qint64 nowMs)
{
    QList<Line> due;
    // Moving the scan clock makes admit's own scan wait another second.
    m_scannedAtMs = nowMs;
    scan(nowMs, &due);
    return due;
}

LogThrottle::Line LogThrottle::countLine(const Shape &shape, qint64 nowMs)
{
    // The time is rounded up and is at least 1: 60500 ms gives 61 s, and 0 ms gives 1 s.
    const qint64 seconds = std::max<qint64>(1, (nowMs - shape.leftOutSinceMs + 999) / 1000);
    return {shape.type, QStringLiteral("(%1 similar lines left out in %2 s, the last:) %3")
                            .arg(shape.leftOut)
                            .arg(seconds)
                            .arg(shape.lastLeftOut)};
}

bool LogThrottle::spendBytes(qint64 bytes, qint64 nowMs)
{
    // The first spend starts the refill clock, so a full budget is not refilled since time zero.
    if (m_budgetRefilledAtMs < 0)
        m_budgetRefilledAtMs = nowMs;
    // 480 KiB a minute is 8192 bytes a second, capped at 256 KiB.
    m_budgetBytes = std::min<double>(kBudgetBytes, m_budgetBytes + double(nowMs - m_budgetRefilledAtMs) *
                                                                       kBudgetBytesPerMinute / 60000.0);
    m_budgetRefilledAtMs = nowMs;
    if (m_budgetBytes < double(bytes))
        return false;
    m_budgetBytes -= double(bytes);
    return true;
}

void LogThrottle::takeBudgetCount(qint64 nowMs, QList<Line> *due)
{
    if (m_overBudget == 0 || nowMs - m_overBudgetSinceMs < kSummaryEveryMs)
        return;
    const qint64 seconds = std::max<qint64>(1, (nowMs - m_overBudgetSinceMs + 999) / 1000);
    due->append({QtWarningMsg, QStringLiteral("log: %1 lines left out in %2 s, over the log's %3 KiB a minute")
                                   .arg(m_overBudget)
                                   .arg(seconds)
                                   .arg(kBudgetBytesPerMinute / 1024)});
    m_overBudget = 0;
}

void LogThrottle::scan(qint64 nowMs, QList<Line> *due)
{
    for (auto it = m_shapes.begin(); it != m_shapes.end();) {
        if (it->leftOut > 0 && nowMs - it->leftOutSinceMs >= kSummaryEveryMs) {
            due->append(countLine(*it, nowMs));
            it->leftOut = 0;
        }
        // A count due in this pass was already written and reset above, so an idle shape that had
        // one is forgotten in the same pass.
        if (it->leftOut == 0 && nowMs - it->lastSeenMs >= kForgetAfterMs)
            it = m_shapes.erase(it);
        else
            ++it;
    }
    takeBudgetCount(nowMs, due);
}

void LogThrottle::makeRoom(QList<Line> *due)
{
    if (m_shapes.size() < kMaxShapes)
        return;
    auto oldest = m_shapes.begin();
    for (auto it = m_shapes.begin(); it != m_shapes.end(); ++it) {
        if (it->lastSeenMs < oldest->lastSeenMs)
            oldest = it;
    }
    if (oldest->leftOut > 0)
        due->append(countLine(*oldest, oldest->lastSeenMs));
    m_shapes.erase(oldest);
}
