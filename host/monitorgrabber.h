#pragma once

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// A pointer image in one of three encodings the compositor draws:
// 1 monochrome (AND rows, then XOR rows, one bit per pixel, MSB first),
// 2 colour (B, G, R, A bytes, straight alpha),
// 4 masked colour (B, G, R, M bytes; M == 0 replaces the pixel, else XOR).
struct PointerShape
{
    int type = 0; // 0: nothing to draw
    int widthPx = 0;
    int heightPx = 0; // for type 1: twice the visible height (AND and XOR halves)
    int pitchBytes = 0;
    QPoint hotSpotPx;
    QByteArray bits;
};

struct MonitorDescription
{
    QString name;     // e.g. "DP-1"
    QRect geometryPx; // on the X screen
    QString adapter;  // the display server's description
};

// Everything the capture thread knows about the display server: one monitor,
// the latest desktop image, the pointer and its buttons. Lives on one thread.
class MonitorGrabber
{
public:
    enum class OpenResult {
        Ok,
        NoConnection,  // the display cannot be reached
        NoMonitor,     // no monitor at the index
        NoDevice,      // the server lacks what capture needs (shared memory, damage, cursor)
        NoDuplication, // the monitor's capture could not be set up
        Declined,      // the user declined to share the screen: only the user starts it again
        // A desktop service the capture needs is not running (PipeWire, the
        // desktop portal's back end): failureText() says which, and
        // waitForService() waits for it before open() is tried again.
        ServiceAway,
    };
    enum class Acquire {
        Frame,      // something changed: see FrameInfo
        Timeout,    // nothing changed within the time-out
        AccessLost, // the connection or the monitor layout went away: re-create
        Failed,     // any other failure: failureText() says which
        Ended,      // the desktop ended the capture (the user stopped sharing): failureText() says so
        Broken,     // the capture broke for good (failureText() says why): only a new run can mend it
    };
    struct FrameInfo
    {
        bool imageChanged = false; // the desktop under the monitor changed; fetchImage() reads it
        bool pointerMoved = false; // position or visibility changed
        bool shapeChanged = false; // pointerShape() holds a new image
        bool sizeChanged = false;  // the monitor has a new size, sizePx(); its first image comes with this
    };

    virtual ~MonitorGrabber() = default;

    virtual OpenResult open(int monitorIndex) = 0;
    // Drops and sets up the capture again (reconnecting when the connection
    // broke); false leaves the grabber without a capture until the next call.
    virtual bool recreate() = 0;
    virtual QSize sizePx() const = 0;

    // Waits up to timeoutUs microseconds for a desktop or pointer change.
    virtual Acquire acquireNextFrame(qint64 timeoutUs, FrameInfo *info) = 0;
    // Reads the monitor's current image into the grabber's own buffer: B, G,
    // R, X rows, sizePx() large. The buffer keeps that image until the next
    // fetchImage() or recreate(); the capture paints over parts of it.
    virtual Acquire fetchImage() = 0;
    virtual uchar *imageBits() = 0; // what it holds is defined after a successful fetch
    virtual int imageBytesPerLine() const = 0;
    // Rectangles (monitor coordinates, not overlapping) of the windows that
    // must not be seen, as far as the screen shows them: not what other
    // windows in front of them cover. Valid for the image of the last fetchImage().
    virtual QList<QRect> excludedRects() const = 0;
    // What failed, named as this display server names it, for the capture's
    // status ("X shared memory failed (BadAccess)", "PipeWire stream failed
    // (...)"): after open() returned NoConnection, NoDevice or NoDuplication,
    // after an acquisition or fetch returned Failed, and why the desktop
    // ended the capture after Ended.
    virtual QString failureText() const = 0;

    virtual bool pointerVisible() const = 0;
    virtual QPoint pointerPositionPx() const = 0; // the shape's top-left corner on the monitor
    virtual const PointerShape &pointerShape() const = 0;
    virtual bool leftButtonDown() const = 0;
    virtual bool rightButtonDown() const = 0;

    // Set while the capture is being stopped: a grabber that waits for the
    // user (a desktop's screen-sharing dialog) gives up when it is set.
    virtual void setCancelFlag(const std::atomic<bool> *flag) { Q_UNUSED(flag); }
    // Whether open() asks the desktop, which may put a dialog before the
    // user and wait for their answer for as long as they take.
    virtual bool asksTheDesktop() const { return false; }
    // Called on the grabber's thread when open() asks the desktop in a way
    // that lets it put its dialog before the user (no choice kept from
    // before, or one it refused).
    virtual void setAskingListener(std::function<void()> listener) { Q_UNUSED(listener); }
    // After open() returned ServiceAway: blocks until the missing service
    // may be back (then open() is worth another try) and returns true;
    // false when the cancel flag was set first.
    virtual bool waitForService() { return false; }
    // After waitForService() returned true: the service answers again, so
    // the next open() goes on to ask the desktop (rather than only trying
    // again while the service may still be away).
    virtual bool serviceBack() const { return false; }
    // Grabbers whose monitors someone else chose (the desktop portal): the
    // monitors it was given, in index order, and the token that gets the
    // same choice again without asking; empty for the others.
    virtual QList<MonitorDescription> sharedMonitors() const { return {}; }
    virtual QString restoreToken() const { return {}; }
    // The token open() was given was refused (the user was asked again):
    // it must not be offered again, also when no new one came.
    virtual bool restoreTokenRefused() const { return false; }
};

// A capture through the desktop portal's screen cast and PipeWire, for
// Wayland desktops. restoreToken: the portal's token of an earlier choice
// (empty: ask); askAgain: let the user choose again even so.
std::unique_ptr<MonitorGrabber> createPortalMonitorGrabber(const QString &restoreToken, bool askAgain);
// What a portal capture calls the monitors it was given.
QString portalMonitorName(int index);

// display: an X display name; empty means $DISPLAY.
std::unique_ptr<MonitorGrabber> createX11MonitorGrabber(const QByteArray &display = {});
// Monitors in index order; empty when the display cannot be reached.
QList<MonitorDescription> listX11Monitors(const QByteArray &display = {});
// Converts a cursor image of premultiplied 0xAARRGGBB pixels to a colour pointer shape.
PointerShape colourPointerFromPremultiplied(const quint32 *argb, int widthPx, int heightPx, QPoint hotSpotPx);
