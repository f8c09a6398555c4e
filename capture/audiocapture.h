#pragma once

#include "capture/audiosink.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QThread;
class QTimer;

struct AudioSinkEntry
{
    int id = 0;
    AudioSink sink;
};

// Captures one sound source on a thread of its own: what the PC plays (the
// monitor of the default output, the default) or a microphone. Applies gain
// and mute, meters the peak and hands stereo 48000 Hz float to every
// registered AudioSink on the capture thread.
//
// A run that fails ends by itself: `running` turns false and `status` keeps
// the reason. While the capture is wanted (from start() to stop()) a failed
// run is tried again after a growing pause, so the sound comes back by
// itself once the sound server or the device does.
class AudioCapture : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool running READ running NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(int sampleRate READ sampleRate NOTIFY stateChanged FINAL)
    Q_PROPERTY(int channels READ channels NOTIFY stateChanged FINAL)
    Q_PROPERTY(double peakDb READ peakDb NOTIFY levelChanged FINAL)
    Q_PROPERTY(bool microphone READ microphone WRITE setMicrophone NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY stateChanged FINAL)
    Q_PROPERTY(double gain READ gain WRITE setGain NOTIFY controlsChanged FINAL)
    Q_PROPERTY(bool muted READ muted WRITE setMuted NOTIFY controlsChanged FINAL)
public:
    static constexpr int kStopWaitMs = 3000;
    // Pauses before the next try after a failed run: doubling from the
    // first to the longest, and back to the first once a run captures.
    static constexpr int kFirstRetryMs = 500;
    static constexpr int kLongestRetryMs = 5000;

    explicit AudioCapture(QObject *parent = nullptr);
    ~AudioCapture() override;

    bool running() const { return m_running; }
    QString status() const { return m_status; }
    int sampleRate() const { return m_sampleRate; } // the device's rate, not the sinks'
    int channels() const { return m_channels; }     // the device's channel count
    double peakDb() const { return m_peakDb; }      // dBFS after gain and mute, -90 floor
    bool microphone() const { return m_microphone; }
    void setMicrophone(bool microphone);
    QString deviceId() const { return m_deviceId; } // a source name; empty: the role's default
    void setDeviceId(const QString &deviceId);
    QString deviceName() const { return m_deviceName; }
    double gain() const; // 0..2, 1 is unity
    void setGain(double gain);
    bool muted() const;
    void setMuted(bool muted);

    // One map per source of this role: "id", "name", "isDefault".
    Q_INVOKABLE QVariantList devices() const;
    Q_INVOKABLE bool start();
    Q_INVOKABLE void stop();

    // Called on the GUI thread. Ids start at 1 and are never reused; once
    // removeSink returns, that sink is never called again.
    int addSink(AudioSink sink);
    void removeSink(int id);

signals:
    void stateChanged();
    void levelChanged();
    void controlsChanged();

private:
    struct Shared;
    struct Run;

    static void captureLoop(const std::shared_ptr<Run> &run);
    void startRun();
    void onRunEnded(quint64 generation);
    void reportFailure(const QString &text);
    void setStatus(const QString &status);
    void publishPeak(double peakDb);

    // The sink table, gain and mute are shared with the capture thread, which
    // may outlive this object if it ever overruns the stop wait.
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<Run> m_run;
    QThread *m_captureThread = nullptr; // non-null from start to stop or the run's end
    quint64 m_generation = 0;           // updates queued by an earlier run are dropped
    bool m_running = false;
    bool m_wanted = false; // from start() to stop(): failed runs are tried again
    QTimer *m_retryTimer = nullptr;
    int m_retryDelayMs = kFirstRetryMs;
    bool m_microphone = false;
    QString m_deviceId;
    QString m_deviceName;
    QString m_status;
    QString m_loggedFailure; // the failure last logged; cleared once capturing or stopped
    int m_sampleRate = 0;
    int m_channels = 0;
    double m_peakDb = -90.0;
    int m_nextSinkId = 1;
};
