/*
 * Rations audit lines per decision shape. admit keys a shape by the compact JSON of its fields,
 * tops up that shape's budget for the time since its last refill, then either spends a line or
 * counts the decision as left out. Counts leave only through takeCount, which zeroes them. scan
 * runs at most once a second from admit, or on demand from takeDue; it hands out counts older than
 * kSummaryEveryMs and forgets idle shapes that owe nothing.
 */
#include "governance/auditrepeats.h"

#include <QJsonDocument>

#include <algorithm>

namespace {
constexpr qint64 kScanEveryMs = 1000;
} // namespace

bool AuditRepeats::admit(const QJsonObject &shape, qint64 nowMs, const QDateTime &utcNow, QList<Count> *due)
{
    if (nowMs - m_scannedAtMs >= kScanEveryMs) {
        m_scannedAtMs = nowMs;
        scan(nowMs, due);
    }
    // The compact JSON of the fields, keys sorted: equal fields, equal key.
    const QString key = QString::fromUtf8(QJsonDocument(shape).toJson(QJsonDocument::Compact));
    auto it = m_shapes.find(key);
    if (it == m_shapes.end()) {
        // Room is made before the insert, so the hash never holds more than kMaxShapes; an evicted
        // shape's owed count goes into due.
        makeRoom(due);
        Shape fresh;
        fresh.fields = shape;
        fresh.refilledAtMs = nowMs;
        it = m_shapes.insert(key, fresh);
    }
    Shape &s = *it;
    s.lastSeenMs = nowMs;
    // Example: a shape with 0.5 lines left, refilled 3000 ms ago, gains 3000 / 6000 = 0.5 and
    // reaches 1, so this decision is written; the budget is capped at 20.
    s.lines = std::min<double>(kBurstLines, s.lines + double(nowMs - s.refilledAtMs) / kRefillMs);
    s.refilledAtMs = nowMs;
    if (s.lines < 1) {
        // Only the first left-out decision of a flood stamps its start, its first time and its
        // place in the flood order.
        if (s.leftOut++ == 0) {
            s.leftOutSinceMs = nowMs;
            s.firstLeftOutUtc = utcNow;
            s.leftOutOrder = ++m_floodsBegun;
        }
        s.lastLeftOutUtc = utcNow;
        // Timed from the flood's start. takeCount zeroes leftOut, so the next left-out decision
        // begins a new flood and a new 60 s wait.
        if (nowMs - s.leftOutSinceMs >= kSummaryEveryMs)
            due->append(takeCount(s));
        return false;
    }
    s.lines -= 1;
    // The count goes before the line that follows what it counts.
    if (s.leftOut > 0)
        due->append(takeCount(s));
    return true;
}

QList<AuditRepeats::Count> AuditRepeats::takeDue(qint64 nowMs)
{
    QList<Count> due;
    m_scannedAtMs = nowMs;
    scan(nowMs, &due);
    return due;
}

QList<AuditRepeats::Count> AuditRepeats::takeAll()
{
    return takeCounts([](const Shape &shape) { return shape.leftOut > 0; });
}

QList<AuditRepeats::Count> AuditRepeats::takeCounts(const std::function<bool(const Shape &)> &take)
{
    QList<Shape *> picked;
    for (Shape &shape : m_shapes) {
        if (take(shape))
            picked.append(&shape);
    }
    std::sort(picked.begin(), picked.end(),
              [](const Shape *a, const Shape *b) { return a->leftOutOrder < b->leftOutOrder; });
    QList<Count> counts;
    for (Shape *shape : picked)
        counts.append(takeCount(*shape));
    return counts;
}

AuditRepeats::Count AuditRepeats::takeCount(Shape &shape)
{
    Count count{shape.fields, shape.leftOut, shape.firstLeftOutUtc, shape.lastLeftOutUtc};
    shape.leftOut = 0;
    return count;
}

void AuditRepeats::scan(qint64 nowMs, QList<Count> *due)
{
    *due += takeCounts(
        [nowMs](const Shape &shape) { return shape.leftOut > 0 && nowMs - shape.leftOutSinceMs >= kSummaryEveryMs; });
    for (auto it = m_shapes.begin(); it != m_shapes.end();) {
        // A shape still owing a count is kept however idle it is; the pass above has already taken
        // every count that is due.
        if (it->leftOut == 0 && nowMs - it->lastSeenMs >= kForgetAfterMs)
            it = m_shapes.erase(it);
        else
            ++it;
    }
}

void AuditRepeats::makeRoom(QList<Count> *due)
{
    if (m_shapes.size() < kMaxShapes)
        return;
    auto oldest = m_shapes.begin();
    for (auto it = m_shapes.begin(); it != m_shapes.end(); ++it) {
        if (it->lastSeenMs < oldest->lastSeenMs)
            oldest = it;
    }
    if (oldest->leftOut > 0)
        due->append(takeCount(*oldest));
    m_shapes.erase(oldest);
}
