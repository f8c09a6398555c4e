#pragma once

#include "capture/capturedframe.h"
#include "capture/framesink.h"

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QStringList>
#include <QVariant>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <functional>
#include <memory>

class QThread;
class MonitorGrabber;
class FrameCompositor;

// The application's one frame source: captures one monitor on a thread of its
// own, paces frames to maxFps, composes the layers into each frame and hands it
// to the frame sinks (capture thread), the preview sink and the output sink
// (GUI thread, latest frame only). The preview gets the frame reduced to about
// previewSize; the frame sinks and the output sink always get the whole frame.
// Threads and locks of the frame path: see delivery/streamencoder.h.
class DesktopDuplicator : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged FINAL)
    Q_PROPERTY(QVideoSink *outputSink READ outputSink WRITE setOutputSink NOTIFY outputSinkChanged FINAL)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged FINAL)
    Q_PROPERTY(int maxFps READ maxFps WRITE setMaxFps NOTIFY maxFpsChanged FINAL)
    Q_PROPERTY(bool constantFrameRate READ constantFrameRate WRITE setConstantFrameRate NOTIFY maxFpsChanged FINAL)
    Q_PROPERTY(int outputIndex READ outputIndex WRITE setOutputIndex NOTIFY outputIndexChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged FINAL)
    Q_PROPERTY(State state READ state NOTIFY stateChanged FINAL)
    Q_PROPERTY(int framesShown READ framesShown NOTIFY statsChanged FINAL)
    Q_PROPERTY(int framesSkipped READ framesSkipped NOTIFY statsChanged FINAL)
    Q_PROPERTY(QStringList outputs READ outputs NOTIFY outputsChanged FINAL)
    // The same monitors, one map each with named roles: "name", "widthPx",
    // "heightPx", "adapter", "index" and "text" (the row of outputs), so the
    // interface never has to take a display row apart to learn a name.
    Q_PROPERTY(QVariantList monitors READ monitors NOTIFY outputsChanged FINAL)
    // Whether monitors come through the desktop portal (a Wayland desktop):
    // the desktop chooses them, and the main window cannot keep itself out
    // of the picture. Fixed for the process.
    Q_PROPERTY(bool portalCapture READ portalCapture CONSTANT FINAL)
    // The last capture run ended by itself: it could not start, or the
    // desktop stopped the screen sharing (status says why). Cleared when a
    // run starts. A run the user ended on the desktop (state Ended) also
    // turns `active` off: it is started again only by a new start.
    Q_PROPERTY(bool captureEnded READ captureEnded NOTIFY statusChanged FINAL)
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged FINAL)
    Q_PROPERTY(bool highlightClicks READ highlightClicks WRITE setHighlightClicks NOTIFY highlightClicksChanged FINAL)
    Q_PROPERTY(bool privacyMask READ privacyMask WRITE setPrivacyMask NOTIFY privacyMaskChanged FINAL)
    Q_PROPERTY(int overlayLayout READ overlayLayout WRITE setOverlayLayout NOTIFY overlayLayoutChanged FINAL)
    Q_PROPERTY(QString sceneOverlay READ sceneOverlay WRITE setSceneOverlay NOTIFY sceneOverlayChanged FINAL)
    // The preview's size on screen, in device pixels (QML's sizes are
    // fractional; rounded up to whole pixels); empty: the whole frame.
    Q_PROPERTY(QSizeF previewSize READ previewSize WRITE setPreviewSize NOTIFY previewSizeChanged FINAL)
    // Whether anyone can see the preview (or the output window's picture):
    // while not, no preview frames are made, which spares a scaled copy of
    // every changed frame. The frame sinks keep getting every frame.
    Q_PROPERTY(bool previewWanted READ previewWanted WRITE setPreviewWanted NOTIFY previewWantedChanged FINAL)

public:
    // What the capture is doing, beside the status text that words it for
    // the operator: decisions read this, never the text.
    enum class State {
        Idle,              // no capture run yet
        Capturing,         // frames flow
        NoMonitor,         // no monitor at the chosen index
        ScreenUnavailable, // the screen cannot be read for now; retrying
        AccessLost,        // the capture was lost and could not be made again; retrying
        OpenFailed,        // the display refused to set up capture
        ReadFailed,        // reading a frame failed
        Stopped,           // the capture run ended
        Ended,             // the user declined or stopped sharing on the desktop: only the user starts it again
        WaitingForDesktop, // the desktop has been asked to share the screen and has not answered (its dialog)
        // A desktop service the capture needs is not running (PipeWire, the
        // desktop portal's back end): the run waits for it and starts as
        // soon as it is back; the status says which.
        WaitingForService,
    };
    Q_ENUM(State)

    explicit DesktopDuplicator(QObject *parent = nullptr);
    ~DesktopDuplicator() override;

    QVideoSink *videoSink() const { return m_videoSink; }
    void setVideoSink(QVideoSink *sink);
    QVideoSink *outputSink() const { return m_outputSink; }
    void setOutputSink(QVideoSink *sink);
    bool active() const { return m_active; }
    void setActive(bool active);
    int maxFps() const { return m_maxFps; }
    void setMaxFps(int fps); // clamped to 1..240
    bool constantFrameRate() const { return m_constantFrameRate.load(); }
    void setConstantFrameRate(bool on);
    int outputIndex() const { return m_outputIndex; }
    void setOutputIndex(int index); // negative values are ignored
    QString status() const { return m_status; }
    State state() const { return m_state; }
    int framesShown() const { return m_framesShown; }
    int framesSkipped() const { return m_framesSkipped; }
    QStringList outputs() const { return m_outputs; }
    QVariantList monitors() const { return m_monitors; }
    bool portalCapture() const { return m_portalCapture; }
    bool captureEnded() const { return m_captureEnded; }
    bool showCursor() const { return m_showCursor.load(); }
    void setShowCursor(bool on);
    bool highlightClicks() const { return m_highlightClicks.load(); }
    void setHighlightClicks(bool on);
    bool privacyMask() const { return m_privacyMask->load(); }
    void setPrivacyMask(bool on);
    // The mask's switch itself, for a watcher that must raise it without
    // waiting for the GUI thread: every frame composed while it is on is
    // the privacy fill. Shared, so a write from another thread never lands
    // in a capture that has gone. Such a writer has the change announced
    // afterwards with announcePrivacyMask() on the GUI thread.
    std::shared_ptr<std::atomic<bool>> privacyMaskFlag() const { return m_privacyMask; }
    // Emits privacyMaskChanged when the switch was turned through
    // privacyMaskFlag() since the property last said so.
    void announcePrivacyMask();
    int overlayLayout() const { return m_overlayLayout.load(); }
    void setOverlayLayout(int layout); // clamped to 0..7
    QString sceneOverlay() const;
    QSizeF previewSize() const;
    void setPreviewSize(const QSizeF &sizePx);
    bool previewWanted() const { return m_previewWanted.load(); }
    void setPreviewWanted(bool wanted);
    // The size of the frames the sinks get: known as soon as a capture run
    // has opened its monitor, before any consumer has seen a frame; the last
    // run's size after it stopped; 0 x 0 before the first. Any thread.
    QSize frameSizePx() const;
    // Frames handed to the sinks since this object was made, counted as each
    // one leaves (framesShown follows every 15 frames, for the interface, and
    // starts again with every capture run). Any thread.
    qint64 framesPresented() const { return m_framesPresented.load(); }

    // One sink per owner; an empty function removes the owner's sink. Once this
    // returns, a removed or replaced sink is never called again. Must not be
    // called from inside a sink of this capture.
    void setFrameSink(const void *owner, FrameSink sink);
    // The same for subscribers that keep frames beyond the call (the encoders
    // hand them to threads of their own); one table with the FrameSinks, so
    // an owner has at most one sink of either kind at a time.
    void setSharedFrameSink(const void *owner, SharedFrameSink sink);
    // Composite layers; callable from any thread, a null image clears the layer.
    void setCameraLayer(const QImage &image);
    void setNowPlayingCard(const QImage &image);
    QImage cameraLayer() const
    {
        QMutexLocker lock(&m_layerMutex);
        return m_cameraLayer;
    }
    QImage nowPlayingCard() const
    {
        QMutexLocker lock(&m_layerMutex);
        return m_nowPlayingCard;
    }

signals:
    void videoSinkChanged();
    void outputSinkChanged();
    void activeChanged();
    void maxFpsChanged();
    void outputIndexChanged();
    void statusChanged();
    void stateChanged();
    void statsChanged();
    void outputsChanged();
    void showCursorChanged();
    void highlightClicksChanged();
    void privacyMaskChanged();
    void overlayLayoutChanged();
    void sceneOverlayChanged();
    void previewSizeChanged();
    void previewWantedChanged();

public:
    // Preview crop; w < 1 or h < 1 means no crop. Frame sinks always get the whole frame.
    Q_INVOKABLE void setRegion(int x, int y, int w, int h);
    Q_INVOKABLE void clearRegion();
    Q_INVOKABLE void setBrowserLayer(const QImage &img);
    // No browser layer in the frames from the next one on (QML cannot make
    // the empty image that setBrowserLayer would take).
    Q_INVOKABLE void clearBrowserLayer();
    // Only the application's own overlay images (":/assets/premium/overlays/...")
    // are loaded; an empty path removes the overlay.
    Q_INVOKABLE void setSceneOverlay(const QString &path);
    Q_INVOKABLE static QStringList positionNames();
    Q_INVOKABLE void refreshOutputs();
    // Through the desktop portal: the next run lets the user choose the
    // monitor again (now, when capture runs). The picker's last row calls it.
    Q_INVOKABLE void chooseAnotherMonitor();

    // Where the portal's restore token is kept between runs of the program
    // (the settings file, set by the shell): load gives the stored token,
    // save stores a new one. Without it the token lives as long as the process.
    struct TokenStore
    {
        std::function<QString()> load;
        std::function<void(const QString &)> save;
    };
    static void setPortalTokenStore(TokenStore store);

    // Where capture runs get their grabber. Tests script one; an empty
    // function restores the X11 grabber. Applies from the next capture run.
    using GrabberFactory = std::function<std::unique_ptr<MonitorGrabber>()>;
    static void setGrabberFactoryForTesting(GrabberFactory factory);

private:
    struct RunState;

    void restart();
    void stopCapture();
    struct RunRequest
    {
        int maxFps = 30;
        int outputIndex = 0;
        QString restoreToken;
        bool askAgain = false;
    };
    void captureLoop(const RunRequest &request);
    bool setUpRun(RunState &run, const RunRequest &request);
    void reportSharedMonitors(const MonitorGrabber &grabber);
    void applySharedMonitors(const QList<QVariantMap> &monitors, const QString &restoreToken,
                             bool tokenRefused = false);
    void setMonitorRows(const QStringList &lines, const QVariantList &entries, const QStringList &keys);
    void listX11MonitorRows();
    void followMonitorSize(int index, QSize sizePx);
    void followNewSize(RunState &run);
    void reportMonitorSize(const RunState &run);
    void endRun(RunState &run, State state, const QString &why);
    void runPass(RunState &run);
    bool recreateDuplication(RunState &run);
    bool takePendingImage(RunState &run);
    void present(RunState &run);
    bool composeFrame(RunState &run, uchar *bits, int bytesPerLine); // true: composed as the privacy fill
    void deliverPreview(const CapturedFrame &frame);
    bool sleepUnlessStopped(int ms);
    void postStatus(State state, const QString &text);
    void applyStatus(State state, const QString &text, bool captureEnded = false);
    void showLatestPreview();

    QPointer<QVideoSink> m_videoSink;
    mutable QMutex m_regionMutex;
    QRect m_region;
    QPointer<QVideoSink> m_outputSink;
    bool m_active = false;
    int m_maxFps = 30;
    int m_outputIndex = 0;
    QString m_status;
    State m_state = State::Idle;
    int m_framesShown = 0;
    int m_framesSkipped = 0;
    QStringList m_outputs;
    QVariantList m_monitors;
    // Name, place, size and adapter of each monitor as last listed, and of the
    // one the current run was started on: a new layout under the same index
    // moves the capture.
    QStringList m_monitorKeys;
    QString m_runMonitorKey;
    const bool m_portalCapture;
    bool m_captureEnded = false;
    bool m_askPortalAgain = false;
    QString m_portalToken; // the newest restore token; GUI thread
    bool m_portalTokenLoaded = false;
    QList<QVariantMap> m_portalMonitors; // what the portal gave the last run
    QMutex m_sinkMutex;
    QHash<const void *, FrameSink> m_sinks;
    QHash<const void *, SharedFrameSink> m_sharedSinks;
    std::atomic<bool> m_showCursor{true};
    std::atomic<bool> m_constantFrameRate{true};
    std::atomic<bool> m_highlightClicks{false};
    const std::shared_ptr<std::atomic<bool>> m_privacyMask = std::make_shared<std::atomic<bool>>(false);
    bool m_privacyMaskAnnounced = false; // what privacyMaskChanged last told; GUI thread
    mutable QMutex m_layerMutex;
    QImage m_cameraLayer;
    QImage m_browserLayer;
    QImage m_sceneOverlayImage;
    QString m_sceneOverlay;
    QImage m_nowPlayingCard;
    std::atomic<bool> m_dirty{false};
    std::atomic<int> m_overlayLayout{0};
    std::atomic<int> m_previousLayout{-1};
    std::atomic<qint64> m_layoutChangedMs{0};
    QThread *m_captureThread = nullptr;
    std::atomic<bool> m_stopRequested{false};

    // Only the newest preview frame waits for the GUI thread; older ones are
    // replaced, so a busy GUI never queues up frames.
    std::atomic<quint64> m_previewSizePx{0}; // width << 32 | height
    std::atomic<quint64> m_frameSizePx{0};   // width << 32 | height
    std::atomic<qint64> m_framesPresented{0};
    std::atomic<bool> m_outputWanted{false}; // an output sink is set
    std::atomic<bool> m_previewWanted{true};
    QMutex m_previewMutex;
    QVideoFrame m_pendingPreview;
    QVideoFrame m_pendingOutput;
    std::atomic<bool> m_previewPosted{false};
};
