#pragma once

#include "capture/camerapictureconverter.h"
#include "capture/desktopduplicator.h"

#include <QCameraDevice>
#include <QElapsedTimer>
#include <QMediaCaptureSession>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

#include <atomic>

class QCamera;
class QMediaDevices;

// A local camera as the camera picture-in-picture of the monitor capture.
// Opens the operator's camera, or picks one itself (skipping infrared and
// virtual cameras) and moves on to the next when a picked camera shows no
// picture within 4 s. Each picture becomes an opaque RGB32 image at most
// 1920 pixels wide, mirrored when asked, in the composite's camera layer.
// Lives on the GUI thread.
class WebcamSource : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(DesktopDuplicator *composite READ composite WRITE setComposite NOTIFY compositeChanged FINAL)
    Q_PROPERTY(QStringList devices READ devices NOTIFY devicesChanged FINAL)
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY deviceChanged FINAL)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged FINAL)
    Q_PROPERTY(bool mirror READ mirror WRITE setMirror NOTIFY mirrorChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged FINAL)
    Q_PROPERTY(State state READ state NOTIFY stateChanged FINAL)
    Q_PROPERTY(int framesSent READ framesSent NOTIFY statusChanged FINAL)

public:
    // What the camera is doing, beside the status text that words it for the
    // operator (and is translated): decisions read this, never the text.
    enum class State {
        Off,          // not asked for, or turned off
        Starting,     // a camera is opening; no picture yet
        Live,         // pictures arrive
        NoCamera,     // no camera to pick: none at all, or only infrared ones
        Disconnected, // the camera in use went away
        CameraError,  // the camera reported an error
        NoPicture,    // the camera showed no picture in time
    };
    Q_ENUM(State)

    static constexpr int kNoPictureMs = 4000;
    static constexpr int kThrottleMs = 30;
    static constexpr int kMaxWidthPx = 1920;

    explicit WebcamSource(QObject *parent = nullptr);
    ~WebcamSource() override;

    DesktopDuplicator *composite() const { return m_composite; }
    void setComposite(DesktopDuplicator *composite);
    QStringList devices() const { return m_devices; }
    QString deviceName() const { return m_deviceName; }
    void setDeviceName(const QString &name);
    bool active() const { return m_active; }
    void setActive(bool active);
    bool mirror() const { return m_mirror; }
    void setMirror(bool mirror);
    QString status() const { return m_status; }
    State state() const { return m_state; }
    int framesSent() const { return m_framesSent; }
    bool autoPicked() const { return m_autoPicked; }

    Q_INVOKABLE void refreshDevices();

    // One entry per video input, in the system's order: its description, with
    // " (2)", " (3)"... added to repeats, so that each is a unique name.
    static QStringList describe(const QList<QCameraDevice> &inputs);
    static QStringList describe(const QStringList &descriptions);
    static bool isInfrared(const QString &description);
    static bool isVirtual(const QString &description);
    // A camera whose every format is grey (Y8, Y16) is an infrared sensor,
    // whatever its name says.
    static bool isGreyscaleOnly(const QCameraDevice &input);
    // The picker: the first description that is neither infrared (by name or
    // by greyscaleOnly, a parallel list) nor tried nor virtual; else the first
    // virtual one left; -1 when none is left.
    static int pickCamera(const QStringList &descriptions, const QStringList &tried,
                          const QList<bool> &greyscaleOnly = {});

signals:
    void compositeChanged();
    void devicesChanged();
    void deviceChanged();
    void activeChanged();
    void mirrorChanged();
    void statusChanged();
    void stateChanged();

private:
    void startCamera();
    void stopCamera();
    void checkPicture(quint64 start, const QString &name, const QStringList &descriptions,
                      const QList<bool> &greyscaleOnly);
    void takeFrame(const QVideoFrame &frame); // any thread
    void showLatestFrame();
    void onFrame(const QVideoFrame &frame);
    void setStatus(State state, const QString &text);

    QPointer<DesktopDuplicator> m_composite;
    QVideoSink m_sink; // declared first: the session that feeds it goes first
    QMediaCaptureSession m_session;
    QCamera *m_camera = nullptr;
    QStringList m_devices;
    QString m_deviceName;
    bool m_active = false;
    bool m_mirror = true;
    QString m_status;
    State m_state = State::Off;
    int m_framesSent = 0;
    bool m_autoPicked = false;
    QStringList m_triedCameras;
    QElapsedTimer m_throttle;
    QMediaDevices *m_mediaDevices = nullptr;
    // Each start has its own number, so a no-picture watchdog of an earlier
    // start of the same camera never judges this one.
    quint64 m_startCount = 0;
    CameraPictureConverter m_converter;

    // Only the newest frame waits for the GUI thread; older ones are
    // replaced, so a busy GUI never queues up camera frames.
    QMutex m_frameMutex;
    QVideoFrame m_pendingFrame;
    std::atomic<bool> m_framePosted{false};
};
