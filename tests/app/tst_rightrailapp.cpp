// ctest: run serial
// The right rail in the running application, each run on an X server of its
// own with a fresh data folder: "--size" and "--tab" give a rail that is there
// at 1280 pixels and gone at 880, opened on the asked tab, and a real click on
// a Governor tab control reaches the governor's audit file.
#include "tests/capture/privatexserver.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <optional>

namespace {
constexpr int kStartTimeoutMs = 60000;
// The body starts inside the glow (2) and the rim (6).
constexpr int kBodyOffsetPx = 8;
const QString kTitle = QStringLiteral("TavrelStream");
const QRgb kNeon = qRgb(0xb5, 0x7c, 0xff);
const QRgb kTwitch = qRgb(0x91, 0x46, 0xff);
const QRgb kYouTube = qRgb(0xff, 0x00, 0x33);

QList<QJsonObject> jsonLines(const QString &path)
{
    QList<QJsonObject> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

// The bounding box of the pixels of exactly this colour inside `area` that
// lie in horizontal runs at least minRunPx long; empty when there are none.
QRect runsOf(const QImage &image, QRgb colour, const QRect &area, int minRunPx)
{
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int run = 0;
        for (int x = area.left(); x <= area.right() + 1; ++x) {
            const bool same = x <= area.right() && (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
            if (same) {
                ++run;
                continue;
            }
            if (run >= minRunPx)
                box |= QRect(x - run, y, run, 1);
            run = 0;
        }
    }
    return box;
}
} // namespace

class TestRightRailApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void railAndTab_data();
    void railAndTab();
    void observeClickIsAudited();

private:
    void start(const QStringList &args);
    QImage snapshot(const QStringList &args);
    QString waitForWindow() const;
    QString xdotool(const QStringList &args) const;
    QString dataFolder() const { return m_home->filePath(QStringLiteral("data/ZodidiVtApp")); }
    QString auditFile() const { return dataFolder() + QStringLiteral("/tavrelstream-audit.jsonl"); }

    QString m_app;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<PrivateXServer> m_display;
    std::unique_ptr<QProcess> m_process;
};

void TestRightRailApp::initTestCase()
{
    m_app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!m_app.isEmpty(), "needs TAVREL_APP: run it through ctest");
}

void TestRightRailApp::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_display = std::make_unique<PrivateXServer>();
    QVERIFY(m_display->start(QSize(1600, 900)));
}

void TestRightRailApp::cleanup()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
    m_display.reset();
}

void TestRightRailApp::start(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    env.insert(QStringLiteral("HOME"), m_home->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    env.insert(QStringLiteral("TAVREL_TEST_NO_AUTOLOAD"), QStringLiteral("1"));
    // No local AI answers on this machine's loopback in the namespace; the
    // discovery finds none quickly.
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_home->path());
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->start(m_app, QStringList{QStringLiteral("--no-crash-guard")} + args);
    QVERIFY2(m_process->waitForStarted(10000), qPrintable(m_process->errorString()));
}

QImage TestRightRailApp::snapshot(const QStringList &args)
{
    const QString shot = m_home->filePath(QStringLiteral("shot-%1.png").arg(args.join(u'_')));
    start(QStringList{QStringLiteral("--snapshot"), shot} + args);
    if (!m_process->waitForFinished(kStartTimeoutMs) || m_process->exitCode() != 0)
        return {};
    // Kept for a look by hand when TAVREL_KEEP_SNAPSHOTS names a folder.
    const QString keep = qEnvironmentVariable("TAVREL_KEEP_SNAPSHOTS");
    if (!keep.isEmpty())
        QFile::copy(shot, QDir(keep).filePath(QFileInfo(shot).fileName()));
    return QImage(shot).convertToFormat(QImage::Format_RGB32);
}

QString TestRightRailApp::xdotool(const QStringList &args) const
{
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), args);
    xdotool.waitForFinished(10000);
    return QString::fromLatin1(xdotool.readAllStandardOutput());
}

QString TestRightRailApp::waitForWindow() const
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kStartTimeoutMs && m_process->state() == QProcess::Running) {
        const QStringList found = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                           QStringLiteral("--name"), u'^' + kTitle + u'$'})
                                      .split(u'\n', Qt::SkipEmptyParts);
        if (!found.isEmpty())
            return found.first();
        QTest::qWait(100);
    }
    return {};
}

void TestRightRailApp::railAndTab_data()
{
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("tab");
    QTest::addColumn<bool>("rail");
    QTest::addColumn<QRgb>("accent");
    QTest::addRow("1280, AI") << 1280 << 0 << true << kNeon;
    QTest::addRow("1280, Governor") << 1280 << 1 << true << kNeon;
    QTest::addRow("1280, Twitch") << 1280 << 2 << true << kTwitch;
    QTest::addRow("1280, YouTube") << 1280 << 3 << true << kYouTube;
    QTest::addRow("880: no room for the rail") << 880 << 1 << false << kNeon;
}

// The current tab's 2-pixel bar in its accent colour marks the rail and
// tells which tab is open: its place in the bar's four equal parts.
void TestRightRailApp::railAndTab()
{
    QFETCH(int, windowWidth);
    QFETCH(int, tab);
    QFETCH(bool, rail);
    QFETCH(QRgb, accent);
    const QImage image = snapshot({QStringLiteral("--size"), QStringLiteral("%1x720").arg(windowWidth),
                                   QStringLiteral("--tab"), QString::number(tab)});
    QVERIFY2(!image.isNull(), "no snapshot");
    QCOMPARE(image.width(), windowWidth - 2 * kBodyOffsetPx);

    const double railWidth = std::clamp(0.28 * windowWidth, 260.0, 360.0);
    const QRect tabRow(0, 40, image.width(), 70);
    const QRect bar = runsOf(image, accent, tabRow, 40);
    if (!rail) {
        QVERIFY2(bar.isEmpty(), "a tab bar where no rail may be");
        return;
    }
    QVERIFY2(!bar.isEmpty(), "no tab marked in the tab bar");
    QVERIFY2(bar.height() <= 3, "the mark is the 2-pixel bar");
    const double columnRight = image.width() - 1 - 10 - 10; // rail margin, column margin
    const double columnLeft = columnRight - (railWidth - 20);
    const int part = int((bar.center().x() - columnLeft) / ((railWidth - 20) / 4));
    QCOMPARE(part, tab);
}

// A real pointer click on "Observe": the governor switches to observe and
// writes one policy line.
void TestRightRailApp::observeClickIsAudited()
{
    const QStringList args{QStringLiteral("--size"), QStringLiteral("1280x720"), QStringLiteral("--tab"),
                           QStringLiteral("1")};
    // Where the mode buttons are: the current mode ("Supervised") is the
    // one block filled with the accent colour in the rail (its label breaks
    // the rows, so runs are short).
    const QImage image = snapshot(args);
    QVERIFY2(!image.isNull(), "no snapshot");
    const QRect supervised =
        runsOf(image, kNeon, QRect(image.width() / 2, 90, image.width() / 2, image.height() / 2), 15);
    QVERIFY2(supervised.height() >= 20 && supervised.width() >= 60, "the selected mode button was not found");
    const QPoint observe(supervised.left() - 4 - supervised.width() / 2 + kBodyOffsetPx,
                         supervised.center().y() + kBodyOffsetPx);

    const qsizetype before = jsonLines(auditFile()).size();
    start(args);
    const QString window = waitForWindow();
    QVERIFY2(!window.isEmpty(), "no window");
    QTest::qWait(1500); // the first frames are drawn
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(observe.x()),
             QString::number(observe.y()), QStringLiteral("click"), QStringLiteral("1")});
    std::optional<QJsonObject> edit;
    QElapsedTimer timer;
    timer.start();
    while (!edit && timer.elapsed() < 10000) {
        for (const QJsonObject &line : jsonLines(auditFile()).mid(before)) {
            if (line.value("event") == QStringLiteral("policy"))
                edit = line;
        }
        QTest::qWait(100);
    }
    QVERIFY2(edit, "no policy line after the click");
    QCOMPARE(edit->value("field").toString(), QStringLiteral("mode"));
    QCOMPARE(edit->value("policy").toObject().value("mode").toString(), QStringLiteral("observe"));
    int policyLines = 0;
    for (const QJsonObject &line : jsonLines(auditFile()).mid(before))
        policyLines += line.value("event") == QStringLiteral("policy") ? 1 : 0;
    QCOMPARE(policyLines, 1);
}

QTEST_GUILESS_MAIN(TestRightRailApp)
#include "tst_rightrailapp.moc"
