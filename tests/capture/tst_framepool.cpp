// Frame recycling: a surge of frames in flight, returned and taken again,
// must reuse the buffers it made, or every surge pays for fresh 8 MB
// allocations and their page faults on the capture thread.
#include "capture/framepool.h"

#include <QtTest>

#include <memory>
#include <vector>

class TestFramePool : public QObject
{
    Q_OBJECT

private slots:
    void surgesReuseUpToTheKeptCount_data()
    {
        QTest::addColumn<int>("keepFrames");
        QTest::addColumn<int>("inFlight");
        QTest::addColumn<int>("madeAfterThreeSurges");
        QTest::newRow("one at a time") << 4 << 1 << 1;
        QTest::newRow("surge within the kept count") << 12 << 10 << 10;
        QTest::newRow("surge above the kept count") << 4 << 10 << 10 + 6 + 6;
    }
    void surgesReuseUpToTheKeptCount()
    {
        QFETCH(int, keepFrames);
        QFETCH(int, inFlight);
        QFETCH(int, madeAfterThreeSurges);
        auto pool = FramePool::create(keepFrames);
        for (int surge = 0; surge < 3; ++surge) {
            std::vector<std::shared_ptr<CapturedFrame>> out;
            for (int i = 0; i < inFlight; ++i) {
                out.push_back(pool->take(64, 32));
                QVERIFY(out.back());
            }
            // Returned from other threads in any order: here, the newest first.
            while (!out.empty())
                out.pop_back();
        }
        QCOMPARE(pool->allocations(), madeAfterThreeSurges);
    }

    void aNewSizeDropsTheOldFrames()
    {
        auto pool = FramePool::create(12);
        {
            auto a = pool->take(64, 32), b = pool->take(64, 32);
        }
        {
            auto c = pool->take(32, 16);
        }
        QCOMPARE(pool->allocations(), 3);
        // The 64 x 32 frames went when the first 32 x 16 one came back.
        {
            auto d = pool->take(64, 32);
            QCOMPARE(d->width(), 64);
        }
        QCOMPARE(pool->allocations(), 4);
    }

    void aFrameOutlivesItsPool()
    {
        auto pool = FramePool::create(4);
        std::shared_ptr<CapturedFrame> frame = pool->take(16, 16);
        pool.reset();
        QVERIFY(frame->isValid());
        frame.reset(); // freed by itself, not handed to a pool that is gone
    }
};

QTEST_GUILESS_MAIN(TestFramePool)
#include "tst_framepool.moc"
