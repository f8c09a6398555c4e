// The picture item that shows the capture's frames, on the scene graph the
// machine gets (TAVREL_RENDERER picks the other): the frame's pixels where
// the fill mode puts them, a frame equal to the shown one taken as no new
// picture, and no copies while the window cannot be seen, the newest frame
// shown once it can (even when no further frame comes).
#include "app/framepicture.h"
#include "app/scenegraphbackend.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtTest>

#include <cstring>
#include <memory>

namespace {
constexpr QRgb kBackground = 0xff00ff00; // the window's green

// A frame in the capture's own pixel format: its left half one colour, its
// right half another (to tell a mirrored or stretched picture).
QVideoFrame twoColourFrame(QSize sizePx, QColor left, QColor right)
{
    QImage image(sizePx, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, sizePx.width() / 2, sizePx.height()), left);
    painter.fillRect(QRect(sizePx.width() / 2, 0, sizePx.width() - sizePx.width() / 2, sizePx.height()), right);
    painter.end();
    QVideoFrame frame(QVideoFrameFormat(sizePx, QVideoFrameFormat::Format_BGRX8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int y = 0; y < sizePx.height(); ++y)
        std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), image.constScanLine(y), size_t(sizePx.width()) * 4);
    frame.unmap();
    return frame;
}

bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) < 12 && qAbs(qGreen(a) - qGreen(b)) < 12 && qAbs(qBlue(a) - qBlue(b)) < 12;
}
} // namespace

class TestFramePicture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup() { m_window.reset(); }

    void showsFramePixels_data();
    void showsFramePixels();
    void equalFrameIsNoNewPicture();
    void noCopiesWhileUnseen_data();
    void noCopiesWhileUnseen();
    void clearedWhileHidden();

private:
    std::unique_ptr<QQuickWindow> m_window;
    FramePicture *m_picture = nullptr; // child of the window's content item
};

void TestFramePicture::initTestCase()
{
    // Once, before the first window, as the application does.
    const SceneGraphChoice choice = applySceneGraphBackend();
    qInfo("scene graph: %s (%s)", choice.backend == SceneGraphBackend::Software ? "software" : "OpenGL",
          qPrintable(choice.reason));
}

void TestFramePicture::init()
{
    m_window = std::make_unique<QQuickWindow>();
    m_window->setColor(QColor::fromRgb(kBackground));
    m_window->resize(320, 200);
    m_picture = new FramePicture(m_window->contentItem());
    m_picture->setSize(QSizeF(320, 200));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestFramePicture::showsFramePixels_data()
{
    QTest::addColumn<FramePicture::FillMode>("fillMode");
    QTest::addColumn<QRect>("expectedRect"); // where the picture lies in the 320x200 item
    // The frame is 160x50 (16:5): fitted, it is 320x100 with bands above and below.
    QTest::addRow("stretched") << FramePicture::Stretch << QRect(0, 0, 320, 200);
    QTest::addRow("aspect kept") << FramePicture::PreserveAspectFit << QRect(0, 50, 320, 100);
}

void TestFramePicture::showsFramePixels()
{
    QFETCH(FramePicture::FillMode, fillMode);
    QFETCH(QRect, expectedRect);
    m_picture->setFillMode(fillMode);
    m_picture->videoSink()->setVideoFrame(twoColourFrame(QSize(160, 50), Qt::red, Qt::blue));
    QCOMPARE(m_picture->contentRect(), QRectF(expectedRect));

    const QPoint leftInside = expectedRect.topLeft() + QPoint(expectedRect.width() / 4, expectedRect.height() / 2);
    const QPoint rightInside = leftInside + QPoint(expectedRect.width() / 2, 0);
    QImage shot;
    QTRY_VERIFY_WITH_TIMEOUT((shot = m_window->grabWindow(), near(shot.pixel(leftInside), qRgb(255, 0, 0))), 5000);
    QVERIFY2(near(shot.pixel(rightInside), qRgb(0, 0, 255)), qPrintable(QString::number(shot.pixel(rightInside), 16)));
    // Outside the picture the window's own colour stays.
    if (expectedRect.top() > 0) {
        QVERIFY(near(shot.pixel(160, expectedRect.top() / 2), kBackground));
        QVERIFY(near(shot.pixel(160, expectedRect.bottom() + expectedRect.top() / 2), kBackground));
    }

    // An invalid frame clears the picture.
    m_picture->videoSink()->setVideoFrame(QVideoFrame());
    QTRY_VERIFY_WITH_TIMEOUT(near(m_window->grabWindow().pixel(leftInside), kBackground), 5000);
}

void TestFramePicture::equalFrameIsNoNewPicture()
{
    QSignalSpy swapped(m_window.get(), &QQuickWindow::frameSwapped);
    m_picture->videoSink()->setVideoFrame(twoColourFrame(QSize(64, 36), Qt::red, Qt::blue));
    QCOMPARE(m_picture->picturesTaken(), 1);
    QVERIFY(swapped.wait(5000));

    // Another buffer with the same pixels, as a still desktop gives every frame.
    m_picture->videoSink()->setVideoFrame(twoColourFrame(QSize(64, 36), Qt::red, Qt::blue));
    QCOMPARE(m_picture->picturesTaken(), 1);

    m_picture->videoSink()->setVideoFrame(twoColourFrame(QSize(64, 36), Qt::red, Qt::yellow));
    QCOMPARE(m_picture->picturesTaken(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(near(m_window->grabWindow().pixel(240, 100), qRgb(255, 255, 0)), 5000);
}

void TestFramePicture::noCopiesWhileUnseen_data()
{
    QTest::addColumn<QString>("how");
    QTest::addRow("window hidden") << "hide";
    // As a window manager does to a minimised window, or another program.
    QTest::addRow("window unmapped by another program") << "unmap";
    QTest::addRow("item invisible") << "item";
}

void TestFramePicture::clearedWhileHidden()
{
    m_picture->videoSink()->setVideoFrame(twoColourFrame(QSize(64, 36), Qt::red, Qt::blue));
    QTRY_VERIFY_WITH_TIMEOUT(near(m_window->grabWindow().pixel(80, 100), qRgb(255, 0, 0)), 5000);
    m_window->hide();
    // The source stopped: the last picture must not come back with the window.
    m_picture->videoSink()->setVideoFrame(QVideoFrame());
    m_window->show();
    QTRY_COMPARE_WITH_TIMEOUT(m_picture->picturesTaken(), 2, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(near(m_window->grabWindow().pixel(80, 100), kBackground), 5000);
}

void TestFramePicture::noCopiesWhileUnseen()
{
    QFETCH(QString, how);
    m_picture->videoSink()->setVideoFrame(twoColourFrame(QSize(64, 36), Qt::red, Qt::blue));
    QCOMPARE(m_picture->picturesTaken(), 1);
    QTRY_VERIFY(m_picture->shown());
    // The states announced, in order. A window system may take a window shown
    // again away and back once more (unexposed, exposed): what counts is that
    // every announcement is a change and the last one is the state now.
    QList<bool> announced;
    const QMetaObject::Connection listening =
        connect(m_picture, &FramePicture::shownChanged, this, [&] { announced << m_picture->shown(); });
    const auto stopListening = qScopeGuard([&] { disconnect(listening); });
    const auto onlyChanges = [&] {
        for (qsizetype i = 1; i < announced.size(); ++i) {
            if (announced[i] == announced[i - 1])
                return false;
        }
        return true;
    };

    const QString windowId = QString::number(m_window->winId());
    if (how == u"unmap") {
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowunmap"), windowId}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->isExposed(), 5000);
    } else if (how == u"hide") {
        m_window->hide();
    } else {
        m_picture->setVisible(false);
    }
    // Frame sources spare their frames by this.
    QTRY_VERIFY_WITH_TIMEOUT(!m_picture->shown(), 5000);
    QVERIFY(!announced.isEmpty() && !announced.last() && onlyChanges());
    for (const QColor colour : {Qt::yellow, Qt::cyan, Qt::magenta})
        m_picture->videoSink()->setVideoFrame(twoColourFrame(QSize(64, 36), colour, colour));
    QCOMPARE(m_picture->picturesTaken(), 1);

    if (how == u"item")
        m_picture->setVisible(true);
    else if (how == u"unmap")
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowmap"), windowId}), 0);
    else
        m_window->show();
    // The newest frame, once, without waiting for another.
    QTRY_COMPARE_WITH_TIMEOUT(m_picture->picturesTaken(), 2, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(near(m_window->grabWindow().pixel(160, 100), qRgb(255, 0, 255)), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(m_picture->shown(), 5000);
    QVERIFY2(announced.size() >= 2 && announced.last() && onlyChanges(), qPrintable(QString::number(announced.size())));
    // However often the window came and went, the newest frame was copied once.
    QCOMPARE(m_picture->picturesTaken(), 2);
}

QTEST_MAIN(TestFramePicture)
#include "tst_framepicture.moc"
