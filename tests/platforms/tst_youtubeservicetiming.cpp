// The YouTube service's pace, measured on the Google stand-in's clock: the
// gaps between chat polls against the interval YouTube asks for, chat
// polling carried across token refreshes on a long stream, and a request
// that is never answered.

#include "tests/platforms/youtubetestkit.h"

#include <QSignalSpy>

using namespace youtubetest;
using signintest::PrivateFolders;

class TestYouTubeServiceTiming : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void chatPollGaps_data();
    void chatPollGaps();
    void chatSurvivesTokenRefreshes();
    void unansweredRequestTimesOut();

private:
    std::unique_ptr<PrivateFolders> m_folders;
};

namespace {

const QByteArray kChat = "/youtube/v3/liveChat/messages";

} // namespace

void TestYouTubeServiceTiming::initTestCase()
{
    m_folders = std::make_unique<PrivateFolders>();
    QVERIFY(m_folders->isValid());
}

void TestYouTubeServiceTiming::chatPollGaps_data()
{
    QTest::addColumn<int>("askedMs"); // -1: YouTube names no interval
    QTest::addColumn<int>("gapMs");
    QTest::addRow("2000 asked: the 5000 floor") << 2000 << 5000;
    QTest::addRow("15000 asked") << 15000 << 15000;
    QTest::addRow("none asked: 10000") << -1 << 10000;
}

void TestYouTubeServiceTiming::chatPollGaps()
{
    QFETCH(int, askedMs);
    QFETCH(int, gapMs);
    Rig rig;
    rig.google.live().pollingIntervalMillis = askedMs < 0 ? std::nullopt : std::optional<int>(askedMs);
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    rig.service->connectChat();
    QTRY_VERIFY_WITH_TIMEOUT(rig.google.http().countTo(kChat) >= 3, 2 * gapMs + 5000);
    const QList<HttpStandInRequest> polls = rig.google.http().requestsTo(kChat);
    for (int i = 1; i < 3; ++i) {
        const qint64 gap = polls[i].receivedMs - polls[i - 1].receivedMs;
        // Never sooner; later only by the round trip and the event loop.
        QVERIFY2(gap >= gapMs && gap < gapMs + 1000, qPrintable(QString::number(gap)));
    }
    QVERIFY(rig.service->chatConnected());
    QVERIFY(rig.google.violations().isEmpty());
}

void TestYouTubeServiceTiming::chatSurvivesTokenRefreshes()
{
    // Tokens live 130 s: 10 s after each is issued it is inside the sign-in's
    // 120 s margin, so polls find the sign-in refreshing. A token fresh from a
    // refresh is kept until the sign-in's next minute check, so the second
    // refreshed token comes about a minute after the first. (At
    // 125 s the refreshed token enters the margin in the very second the
    // poll re-armed at the 5 s floor fires, so whether that poll may go
    // depends on where the clock's second boundary falls.)
    Rig rig(130);
    rig.google.live().pollingIntervalMillis = 2000;
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    const QString firstToken = rig.auth->accessToken();
    bool everDisconnected = false;
    QObject::connect(rig.service.get(), &YouTubeService::changed, rig.service.get(),
                     [&] { everDisconnected = everDisconnected || !rig.service->chatConnected(); });
    QSignalSpy finished(rig.service.get(), &YouTubeService::actionFinished);
    rig.service->connectChat();
    QVERIFY(rig.service->chatConnected());
    everDisconnected = false;

    // Polls keep coming, carrying tokens issued by refreshes after the first.
    QSet<QByteArray> refreshedTokens;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const HttpStandInRequest &poll : rig.google.http().requestsTo(kChat)) {
                const QByteArray bearer = poll.header("authorization");
                if (bearer != "Bearer " + firstToken.toUtf8())
                    refreshedTokens.insert(bearer);
            }
            return refreshedTokens.size() >= 2;
        }(),
        120000);
    QVERIFY(rig.google.grantCount(QStringLiteral("refresh_token")) >= 2);
    QVERIFY(!everDisconnected);
    QVERIFY(rig.service->chatConnected());
    // Every poll that reached the stand-in was answered as a chat page.
    for (const QList<QVariant> &signal : std::as_const(finished))
        QVERIFY(signal.value(0).toString() != u"Chat" || signal.value(1).toBool());
    const QList<HttpStandInRequest> polls = rig.google.http().requestsTo(kChat);
    for (int i = 1; i < polls.size(); ++i)
        QVERIFY(polls[i].receivedMs - polls[i - 1].receivedMs >= 5000);
    QVERIFY(rig.google.violations().isEmpty());
}

void TestYouTubeServiceTiming::unansweredRequestTimesOut()
{
    Rig rig;
    QVERIFY(rig.signIn());
    rig.google.http().scriptNext("/youtube/v3/liveBroadcasts", HttpStandInReply::of(HttpStandInReply::Mode::Stall));
    QSignalSpy finished(rig.service.get(), &YouTubeService::actionFinished);
    QElapsedTimer waited;
    waited.start();
    rig.service->refresh();
    QVERIFY(rig.service->busy());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.service->busy(), 20000);
    // Qt's transfer timer is a coarse one: it may fire up to 5 % early.
    QVERIFY2(waited.elapsed() >= 14000, qPrintable(QString::number(waited.elapsed())));
    QVERIFY2(rig.service->status().startsWith(u"Broadcasts failed (0): "), qPrintable(rig.service->status()));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().value(1).toBool(), false);
}

QTEST_MAIN(TestYouTubeServiceTiming)
#include "tst_youtubeservicetiming.moc"
