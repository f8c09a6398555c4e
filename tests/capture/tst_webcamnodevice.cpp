// The webcam on the media back end the application selects (FFmpeg, whose
// cameras are V4L2 devices) on a machine without a video device.
#include "capture/webcamsource.h"

#include <QGuiApplication>
#include <QMediaDevices>
#include <QtTest>

class TestWebcamNoDevice : public QObject
{
    Q_OBJECT

private slots:
    void noCameraFound()
    {
        if (!QMediaDevices::videoInputs().isEmpty())
            QSKIP("this machine has a camera");
        DesktopDuplicator capture;
        WebcamSource webcam;
        webcam.setComposite(&capture);
        QVERIFY(webcam.devices().isEmpty());
        QSignalSpy active(&webcam, &WebcamSource::activeChanged);
        webcam.setActive(true);
        QCOMPARE(webcam.status(), QStringLiteral("No camera found"));
        QCOMPARE(webcam.state(), WebcamSource::State::NoCamera);
        QVERIFY(!webcam.active());
        QCOMPARE(active.count(), 1);
        QVERIFY(capture.cameraLayer().isNull());
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestWebcamNoDevice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webcamnodevice.moc"
