#pragma once

#include "capture/desktopduplicator.h"
#include "delivery/framemailbox.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class ConversionCache;
class EncoderFanout;
class EncoderInstance;
struct AVPacket;

// Encodes the composed frames of the monitor capture to H.264 or HEVC. One
// run at a time: a recording writes an MP4 file; a live run writes nothing
// and emits every access unit as packetReady (Annex B, parameter sets in the
// stream), for the replay buffer, the viewer server and the publishers.
//
// Threads of the frame path
// - The capture thread grabs, composes and hands each frame to the frame
//   sinks; the encoder fanout's sink drops a reference to the frame into the
//   mailbox of every encoder that runs, and returns. It never waits for an
//   encoder: a mailbox holds a few frames (four for a recording, two for a
//   live run), and when it is full the oldest waiting frame gives way to the
//   new one and counts in framesSkipped.
// - Each encoder has a thread of its own that converts (once per frame for
//   all encoders of one output size and format, whichever comes first),
//   opens its FFmpeg encoder, encodes, writes or emits packetReady (connect
//   it queued), and finishes runs.
// - The GUI thread (setters, start, stop, the live-run consumers) never
//   waits for any of that: it only changes the run's state and wakes the
//   encoder's thread. The recording flag and the status change only on the
//   object's own thread, by queued calls, posted in the order they happen.
// onFrame() is the same work done on the caller's thread (tests, benchmarks).
//
// Lock order of the frame path (a lock is only taken after the ones above it):
//   1. DesktopDuplicator's sink mutex (capture thread, for the sinks of one frame)
//   2. EncoderFanout's mutex (the encoder list)
//   3. StreamEncoder's encode mutex (encoding thread: the open encoder and the
//      run's times; held while opening, encoding and finishing)
//   4. StreamEncoder's state mutex (short: the requested run, the live-run
//      consumers, what the status shows; the only one the GUI thread takes
//      besides 1 and 2 when links change)
//   5. leaves, held for a few instructions: each FrameMailbox, ConversionCache
//      and FramePool mutex, and DesktopDuplicator's region, layer and preview
//      mutexes.
// The capture thread takes 1, 2 and 5 only; nothing that can wait for an
// encode is ever held by the capture or the GUI thread.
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
    // The run's own status; while holdingLastPicture it says so too.
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(State state READ state NOTIFY stateChanged FINAL)
    // A recording runs while its capture sends no pictures (it waits for a
    // desktop service, was lost, or was ended on the desktop): the file
    // holds the last picture until pictures come again or the run ends.
    Q_PROPERTY(bool holdingLastPicture READ holdingLastPicture NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString codecName READ codecName NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString outputPath READ outputPath NOTIFY stateChanged FINAL)
    Q_PROPERTY(int framesEncoded READ framesEncoded NOTIFY statsChanged FINAL)
    Q_PROPERTY(double megabytes READ megabytes NOTIFY statsChanged FINAL)
    // Frames of the run that went by while this encoder was still busy with
    // an earlier one (it always takes the newest).
    Q_PROPERTY(int framesSkipped READ framesSkipped NOTIFY statsChanged FINAL)
    Q_PROPERTY(int liveConsumerCount READ liveConsumerCount NOTIFY liveConsumersChanged FINAL)

public:
    // Where the run stands, beside the status text that words it for the
    // operator: decisions read this, never the text. recording is true in
    // Waiting, Recording, Streaming, SizeChanged, EncodeFailed and Finishing.
    enum class State {
        Idle,         // no run yet
        Waiting,      // a run was asked for; waiting for its first frame
        Recording,    // writing a file
        Streaming,    // encoding for the live consumers (also after a switch to another encoder)
        SizeChanged,  // recording or streaming, but the screen's size is no longer the run's: frames are fitted
        EncodeFailed, // a frame could not be encoded or written; the run goes on
        OpenFailed,   // the run could not start: no encoder opened, or the file cannot be written
        Stopped,      // stopped before its first frame; a recording's file, if one was begun, is removed
        StreamEnded,  // a live run ended
        Saved,        // a recording ended with its file complete
        Incomplete,   // a recording ended, but writing its file failed
        // A recording was stopped, or reached its length, and its file is
        // being finished: one of Saved, Incomplete or Stopped follows.
        Finishing,
    };
    Q_ENUM(State)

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
    QString status() const;
    State state() const { return m_state; }
    bool holdingLastPicture() const { return m_holdingLastPicture; }
    QString codecName() const { return m_codecName; }
    QString outputPath() const { return m_outputPath; }
    int framesEncoded() const { return m_framesEncoded.load(); }
    double megabytes() const { return double(m_bytesWritten.load()) / 1048576.0; }
    int framesSkipped() const { return m_framesSkipped.load(); }
    // Bytes written in the current or last run; 64-bit, as recordings pass 2 GiB. Any thread.
    qint64 bytesWritten() const { return m_bytesWritten.load(); }
    int liveConsumerCount() const;

    // Encoded frame size of the current or last instance; 0 x 0 before the
    // first. Changes only when an instance opens. Any thread.
    QSize outputSize() const;

    // One composed BGRX frame, encoded on the caller's thread before this returns.
    void onFrame(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs);
    // Any thread (the fanout, on the capture thread): the frame goes to this
    // encoder's own thread; when too many wait there, the oldest is dropped
    // and counted as skipped. Returns at once.
    void postFrame(const SharedFrame &frame, const std::shared_ptr<ConversionCache> &conversions);
    // A run is requested, or open and not finishing: frames are wanted. Any thread.
    bool wantsFrames() const { return m_runActive.load(); }

    Q_INVOKABLE void startRecording(const QString &path, int seconds);
    Q_INVOKABLE void startRecording(const QString &path);
    Q_INVOKABLE void startRecording();
    Q_INVOKABLE void stopRecording();
    Q_INVOKABLE void startStreaming();
    Q_INVOKABLE void stopStreaming();
    // The same, then waits (at most timeoutMs) until the encoding thread has
    // finished the run, so that a recording has its end written: for the
    // emergency exits that cannot give the event loop another turn. False on
    // time-out.
    bool stopAndWait(int timeoutMs);
    // Any thread: a key frame (an IDR) soon. Every request, from whoever,
    // passes here and is coalesced: the next frame is forced to a key frame
    // unless one was forced less than kMinForcedKeyframeIntervalMs (of the
    // run's frame times) before it; then the request waits, folded with any
    // that follow, for the next key frame, the encoder's own or the one
    // forced that long after the last. A request now and then (a viewer
    // joining) is thus served at the next frame, one among many within a
    // second or so at any frame rate (the encoder's own come a GOP apart:
    // 12 s at 5 fps), and however often it is asked, a stream gets at most
    // one forced key frame a second.
    Q_INVOKABLE void requestKeyframe();
    static constexpr qint64 kMinForcedKeyframeIntervalMs = 1000;

    // The live run is shared: every consumer (viewer server, publishers, …)
    // acquires it, which starts it when nothing runs (or asks for a key frame
    // for the newcomer when it runs), and releases it when done; the run ends
    // when the last consumer releases it or is destroyed. False when this
    // object is busy with a recording, which gives no packets.
    Q_INVOKABLE bool acquireLiveRun(QObject *consumer);
    Q_INVOKABLE void releaseLiveRun(QObject *consumer);
    // Drops the consumer's hold but never ends the run, even when it was the
    // last: the publishers start the run and leave it going when they stop,
    // so the instant replay keeps filling. The viewer server's release (its
    // last viewer gone, or its stop) or the operator's stop ends it later.
    Q_INVOKABLE void leaveLiveRun(QObject *consumer);
    // Whether the consumer still holds the live run (a stop from the operator
    // drops every hold; liveConsumersChanged tells when to ask).
    bool holdsLiveRun(QObject *consumer) const;

    // Encoder names in the order an opening tries them.
    static QStringList candidateEncoders(const QString &preferredApi, bool hevc, const QStringList &failedEncoders);

    // Test seams: the next `frames` encodes fail as a send error would; the
    // hook runs on the encoding thread before every opening ("open") and
    // every encode ("encode").
    void failNextEncodesForTesting(int frames) { m_injectedFailures.store(frames); }
    void setEncodeHookForTesting(std::function<void(const char *stage)> hook);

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
    void encodingThread();
    void handleFrame(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs,
                     ConversionCache *cache);
    void finishIfRequestedLocked();
    void beginFinishLocked();
    bool lengthReachedLocked(qint64 runTimeMs);
    qint64 untilLengthMsLocked() const;
    qint64 runTimeAtLocked(qint64 monotonicMs) const;
    qint64 holdLastPictureLocked(qint64 endPtsMs, qint64 finishRequestedAtMs);
    void startStreamingLocked();
    void endRunLocked();
    bool openLocked(const QString &target, QSize sourceSizePx, bool announce = true);
    void finalizeLocked();
    void encodeLocked(const uchar *bits, int bytesPerLine, int width, int height, qint64 timeMs,
                      ConversionCache *cache);
    void handleErrorLocked(const QString &error, bool writeFailed);
    void takePacketLocked(const AVPacket *packet);
    qint64 rebasedTimeLocked(qint64 timestampMs);
    void resetRunTimesLocked();
    void resetCounters();
    void checkSizeLocked(int width, int height);
    void updateRunActiveLocked();
    void postStateLocked(State state, const QString &status);
    void postRunningLocked();
    void postStats();
    void dropConsumers();
    bool updateHolding();
    void followSourceState();

    // Peers and settings (GUI thread, read by the encoding thread where atomic).
    QPointer<DesktopDuplicator> m_source;
    std::shared_ptr<EncoderFanout> m_fanout;
    mutable QMutex m_settingsMutex; // guards m_preferredApi
    QString m_preferredApi;
    std::atomic<bool> m_hevc{false};
    std::atomic<int> m_bitrateKbps{8000};
    std::atomic<int> m_scalePercent{100};
    std::atomic<bool> m_keyframeRequested{false};
    std::atomic<bool> m_reconfigureRequested{false};
    std::atomic<bool> m_runActive{false};
    std::atomic<int> m_framesEncoded{0};
    std::atomic<int> m_framesSkipped{0};
    std::atomic<qint64> m_bytesWritten{0};
    std::atomic<quint64> m_outputSize{0}; // width << 32 | height
    std::atomic<int> m_injectedFailures{0};

    // The requested run and its consumers, guarded by m_stateMutex (see the lock order above).
    mutable QMutex m_stateMutex;
    QString m_pendingTarget;
    qint64 m_pendingDurationMs = 0;
    QString m_claimedFile;  // default-named file created for a pending recording
    bool m_runOpen = false; // the encoding side took a target: opening or open
    bool m_runLive = false;
    bool m_finishRequested = false;
    qint64 m_finishRequestedAtMs = 0; // monotonic (QElapsedTimer's reference) when the finish was asked for
    QString m_runCodecName;
    QString m_runOutputPath;
    QHash<QObject *, QMetaObject::Connection> m_liveConsumers;
    QString m_postedStatus = QStringLiteral("Idle"); // the last status posted (and logged)

    // The open encoder and the run's times, guarded by m_encodeMutex.
    QMutex m_encodeMutex;
    std::unique_ptr<EncoderInstance> m_instance;
    SharedFrame m_lastFrame; // the open recording's newest frame from the capture, for its end
    qint64 m_durationLimitMs = 0;
    qint64 m_endPtsMs = -1; // a timed recording that reached its length ends its file there
    qint64 m_firstFrameMs = -1;
    qint64 m_lastPtsMs = -1;
    qint64 m_lastFrameMs = -1; // last frame time on the run's (re-based) clock
    qint64 m_clockOffsetMs = 0;
    qint64 m_frameIntervalMs = 33;
    qint64 m_pictureIntervalMs = 33; // between the last two pictures encoded
    QElapsedTimer m_sinceLastFrame;  // started as each frame is taken: the run's clock goes on from there
    int m_consecutiveErrors = 0;
    std::optional<qint64> m_lastForcedKeyframePtsMs; // frame time of the run's last forced key frame, if any
    bool m_instanceFresh = false;                    // the open encoder has not had a frame yet
    QStringList m_failedEncoders;                    // kept for the object's lifetime
    QString m_writeError;                            // first file write error of the run
    QSize m_reportedFrameSize;                       // a run's changed screen size already in the status
    std::function<void(const char *stage)> m_encodeHook;

    // Frames for the encoding thread, and the thread.
    FrameMailbox m_mailbox;
    std::thread m_thread;

    // Posted state (object's thread only).
    bool m_recording = false;
    QString m_status = QStringLiteral("Idle");
    State m_state = State::Idle;
    bool m_holdingLastPicture = false;
    QMetaObject::Connection m_sourceStateConnection;
    QString m_codecName;
    QString m_outputPath;
};
