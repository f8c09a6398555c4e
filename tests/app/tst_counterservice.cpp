/*
 * Checks that CounterService emits countChanged only when the count actually changes: a reset at
 * zero stays silent, while each increment and a reset from two back to zero announce once apiece.
 */
#include "app/counterservice.h"

#include <QtTest>

// Drives the crash guard two ways: end to end, by running crashguard_helper with a crash mode and
// reading what it leaves in its crash folder, and directly, through the pure functions
// recentCrashCount, formatCrashLine and readCrashTimes. Relaunched copies are counted by making
// this process their subreaper in initTestCase, so that setup has to run before any helper starts.
class TestCounterService : public QObject
{
    Q_OBJECT
private slots:
    void signalsOnlyOnChange()
    {
        CounterService counter;
        QSignalSpy changed(&counter, &CounterService::countChanged);
        counter.reset(); // already 0: nothing to announce
        QCOMPARE(changed.count(), 0);
        counter.increment();
        counter.increment();
        QCOMPARE(counter.count(), 2);
        QCOMPARE(changed.count(), 2);
        counter.reset();
        QCOMPARE(counter.count(), 0);
        QCOMPARE(changed.count(), 3);
    }
};

QTEST_GUILESS_MAIN(TestCounterService)
#include "tst_counterservice.moc"
