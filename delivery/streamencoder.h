#pragma once

#include "capture/desktopduplicator.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <memory>

class ConversionCache;
class EncoderFanout;
class EncoderInstance;

// Encodes the composed frames of the monitor capture to H.264 or HEVC. One
// run at a time: a recording writes an MP4 file; a live run writes nothing
// and emits every access unit as packetReady (Annex B, parameter sets in the
// stream), for the replay buffer, the viewer server and the publishers.
//
// Threads: setters, start and stop run on the GUI thread; frames arrive on the
// capture thread, which opens, encodes and emits packetReady (connect it
// queued). The recording flag and the status change only on the object's own
// thread, by queued calls.
class StreamEncoder : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The monitor capture whose frames are encoded (its frame sink is registered through the encoder fanout).
    Q_PROPERTY(DesktopDuplicator *source READ source WRITE setSource NOTIFY sourceChanged FINAL)
    Q_PROPERTY(QString preferredApi READ preferredApi WRITE setPreferredApi NOTIFY preferredApiChanged FINAL)
    Q_PROPERTY(bool hevc READ hevc WRITE setHevc NOTIFY hevcChanged FINAL)
    Q_PROPERTY(int bitrateKbps READ bitrateKbps WRITE setBitrateKbps NOTIFY bitrateChanged FINAL)
    Q_PROPERTY(int scalePercent READ scalePercent WRITE setScalePercent NOTIFY bitrateChanged FINAL)
    Q_PROPERTY(bool recording READ recording NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString codecName READ codecName NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString outputPath READ outputPath NOTIFY stateChanged FINAL)
    Q_PROPERTY(int framesEncoded READ framesEncoded NOTIFY statsChanged FINAL)
    Q_PROPERTY(double megabytes READ megabytes NOTIFY statsChanged FINAL)
    Q_PROPERTY(int liveConsumerCount READ liveConsumerCount NOTIFY liveConsumersChanged FINAL)

public:
    explicit StreamEncoder(QObject *parent = nullptr);
    ~StreamEncoder() override;

    DesktopDuplicator *source() const { return m_source; }
    void setSource(DesktopDuplicator *source);
    QString preferredApi() const;
    void setPreferredApi(const QString &api);
    bool hevc() const { return m_hevc.load(); }
    void setHevc(bool on);
    int bitrateKbps() const { return m_bitrateKbps.load(); }
    void setBitrateKbps(int kbps); // 500..100000
    int scalePercent() const { return m_scalePercent.load(); }
    void setScalePercent(int percent); // 25..100
    bool recording() const { return m_recording; }
    QString status() const { return m_status; }
    QString codecName() const { return m_codecName; }
    QString outputPath() const { return m_outputPath; }
    int framesEncoded() const { return m_framesEncoded.load(); }
    double megabytes() const { return double(m_bytesWritten.load()) / 1048576.0; }
    // Bytes written in the current or last run; 64-bit, as recordings pass 2 GiB. Any thread.
    qint64 bytesWritten() const { return m_bytesWritten.load(); }
    int liveConsumerCount() const;

    // Encoded frame size of the current or last instance; 0 x 0 before the
    // first. Changes only when an instance opens. Any thread.
    QSize outputSize() const;

    // The frame sink: one composed BGRX frame on the capture thread (tests call it directly).
    void onFrame(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs);
    // The same, sharing colour conversions with the other encoders of this frame.
    void onSharedFrame(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs,
                       ConversionCache &cache);

    Q_INVOKABLE void startRecording(const QString &path, int seconds);
    Q_INVOKABLE void startRecording(const QString &path);
    Q_INVOKABLE void startRecording();
    Q_INVOKABLE void stopRecording();
    Q_INVOKABLE void startStreaming();
    Q_INVOKABLE void stopStreaming();
    // Any thread: the next encoded frame becomes a key frame (an IDR).
    Q_INVOKABLE void requestKeyframe();

    // The live run is shared: every consumer (viewer server, publishers, …)
    // acquires it, which starts it when nothing runs (or asks for a key frame
    // for the newcomer when it runs), and releases it when done; the run ends
    // when the last consumer releases it or is destroyed. False when this
    // object is busy with a recording, which gives no packets.
    Q_INVOKABLE bool acquireLiveRun(QObject *consumer);
    Q_INVOKABLE void releaseLiveRun(QObject *consumer);
    // Whether the consumer still holds the live run (a stop from the operator
    // drops every hold; liveConsumersChanged tells when to ask).
    bool holdsLiveRun(QObject *consumer) const;

    // Encoder names in the order an opening tries them.
    static QStringList candidateEncoders(const QString &preferredApi, bool hevc, const QStringList &failedEncoders);
    // Hardware encoders that open on this machine. Any thread; no locks.
    static QStringList probeEncoders();

    // Test seam: the next `frames` encodes fail as a send error would.
    void failNextEncodesForTesting(int frames) { m_injectedFailures.store(frames); }

signals:
    void sourceChanged();
    void preferredApiChanged();
    void hevcChanged();
    void bitrateChanged();
    void stateChanged();
    void statsChanged();
    void liveConsumersChanged();
    void packetReady(const QByteArray &annexB, bool keyframe, qlonglong ptsMs);

private:
    void handleFrame(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs,
                     ConversionCache *cache);
    void startStreamingLocked();
    void stopRun();
    bool openLocked(const QString &target, QSize sourceSizePx, bool announce = true);
    void finalizeLocked(bool stoppedWhileWaiting);
    void encodeLocked(const uchar *bits, int bytesPerLine, int width, int height, qint64 timeMs,
                      ConversionCache *cache);
    void handleErrorLocked(const QString &error);
    qint64 rebasedTimeLocked(qint64 timestampMs);
    void resetRunLocked();
    void checkSizeLocked(int width, int height);
    void postState(bool recording, const QString &status);
    void postStats();
    void dropConsumers();

    // Peers and settings (GUI thread, read by the capture thread where atomic).
    QPointer<DesktopDuplicator> m_source;
    std::shared_ptr<EncoderFanout> m_fanout;
    mutable QMutex m_settingsMutex; // guards m_preferredApi
    QString m_preferredApi;
    std::atomic<bool> m_hevc{false};
    std::atomic<int> m_bitrateKbps{8000};
    std::atomic<int> m_scalePercent{100};
    std::atomic<bool> m_keyframeRequested{false};
    std::atomic<bool> m_reconfigureRequested{false};
    // A start is pending or an instance is open: lets idle frames return without the mutex.
    std::atomic<bool> m_runActive{false};
    std::atomic<int> m_framesEncoded{0};
    std::atomic<qint64> m_bytesWritten{0};
    std::atomic<quint64> m_outputSize{0}; // width << 32 | height
    std::atomic<int> m_injectedFailures{0};

    // Run and instance state, guarded by m_mutex.
    mutable QMutex m_mutex;
    std::unique_ptr<EncoderInstance> m_instance;
    QString m_pendingTarget;
    QString m_claimedFile; // default-named file created for a pending recording
    QString m_runCodecName;
    QString m_runOutputPath;
    qint64 m_durationLimitMs = 0;
    qint64 m_firstFrameMs = -1;
    qint64 m_lastPtsMs = -1;
    qint64 m_lastFrameMs = -1; // last frame time on the run's (re-based) clock
    qint64 m_clockOffsetMs = 0;
    qint64 m_frameIntervalMs = 33;
    QElapsedTimer m_sinceLastFrame;
    int m_consecutiveErrors = 0;
    QStringList m_failedEncoders; // kept for the object's lifetime
    QString m_writeError;         // first file write error of the run
    QSize m_reportedFrameSize;    // a recording's changed screen size already in the status
    QHash<QObject *, QMetaObject::Connection> m_liveConsumers;

    // Posted state (object's thread only).
    bool m_recording = false;
    QString m_status = QStringLiteral("Idle");
    QString m_codecName;
    QString m_outputPath;
};
