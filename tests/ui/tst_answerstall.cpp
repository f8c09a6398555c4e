// A local AI server answers the AI tab's question with megabytes of text: the
// answer box shows a bounded start of it, the GUI thread keeps running, and a
// password manager that comes to the front meanwhile is masked within one
// governor tick.
#include "answerstallrig.h"
#include "core/outsidetext.h"
#include "qt/qmlmodules.h"

#include <QGuiApplication>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Far above what a busy machine adds to a 10 ms timer, far below the seconds
// that laying out megabytes takes.
constexpr qint64 kStallBoundMs = 1000;

} // namespace

class TestAnswerStall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hugeAnswer_data();
    void hugeAnswer();
};

void TestAnswerStall::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestAnswerStall::hugeAnswer_data()
{
    QTest::addColumn<qsizetype>("chars");
    QTest::addColumn<QString>("shownStart");
    QTest::newRow("4 MB") << qsizetype(4 * 1024 * 1024) << QStringLiteral("Bitrate holds at 6000 kbps");
    QTest::newRow("a short answer") << qsizetype(300) << QStringLiteral("Bitrate holds at 6000 kbps");
}

void TestAnswerStall::hugeAnswer()
{
    QFETCH(qsizetype, chars);
    QFETCH(QString, shownStart);
    AnswerStallRig rig;
    QVERIFY(rig.start());

    QVERIFY2(rig.askForAnswerOf(chars, 120000), qPrintable(QStringLiteral("answer shown: %1 chars, mask after %2 ms")
                                                               .arg(rig.answerShown().size())
                                                               .arg(rig.maskAfterMs())));
    qInfo("longest stall %lld ms, masked %lld ms after the vault came to the front", rig.maxStallMs(),
          rig.maskAfterMs());
    QVERIFY2(rig.maskAfterMs() <= Governor::kTickIntervalMs,
             qPrintable(QStringLiteral("masked %1 ms after the vault came to the front").arg(rig.maskAfterMs())));
    QVERIFY2(rig.maxStallMs() < kStallBoundMs,
             qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(rig.maxStallMs())));
    const QString shown = rig.answerShown();
    QVERIFY2(shown.startsWith(shownStart), qPrintable(shown.left(80)));
    // The markdown goes, the words stay.
    QVERIFY(!shown.contains(u'*'));
    if (chars > outsidetext::kAnswerMaxChars) {
        // Cut before the markdown goes, so a little shorter than the bound.
        QVERIFY2(shown.size() <= outsidetext::kAnswerMaxChars && shown.size() > outsidetext::kAnswerMaxChars / 2,
                 qPrintable(QString::number(shown.size())));
        QVERIFY(shown.endsWith(QChar(outsidetext::kEllipsis)));
    }
}

int main(int argc, char **argv)
{
    qunsetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestAnswerStall test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_answerstall.moc"
