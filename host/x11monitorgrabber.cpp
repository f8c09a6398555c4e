// The X11 side of monitor capture: RandR 1.5 monitors, MIT-SHM image reads,
// DAMAGE for "did the desktop change", XFixes for the pointer image,
// QueryPointer for its position and buttons, and the window tree for the part
// of our own windows to hide (X11VisibleArea), with the parts that windows
// which came over them have not drawn yet (X11UndrawnCover). This file is
// the only one in capture that includes xcb headers.
#include "host/brokenpipe.h"
#include "host/monitorgrabber.h"

#include "core/logcategories.h"
#include "host/captureexclusion.h"
#include "host/x11undrawncover.h"
#include "host/x11visiblearea.h"
#include "host/xcbreply.h"

#include <QElapsedTimer>
#include <QRegion>
#include <QtGlobal>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace {

// How often damage seen only inside our own windows is taken as a change.
constexpr qint64 kHiddenRecheckMs = 1000;
// The flag of a damage report's event that more of the same report follows.
constexpr quint8 kDamageNotifyMore = 0x80;
// Images read at most for one frame while the stacking changes under them:
// the last one hides ours wherever the stacking had it meanwhile.
constexpr int kReadAttempts = 2;

struct ConnectionClose
{
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, ConnectionClose>;

// Every capture of this process goes through this grabber, and it always
// paints excluded windows over, so the shell may promise exclusion from the start.
const bool g_exclusionAnnounced = [] {
    CaptureExclusion::setGrabberHonoursExclusion(true);
    return true;
}();

// The name X clients print for a core protocol error ("BadAccess"), or its
// number for an extension's error.
QString errorName(const xcb_generic_error_t *error)
{
    static const char *const kNames[] = {nullptr,     "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
                                         "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
                                         "BadAccess", "BadAlloc",   "BadColor",         "BadGC",     "BadIDChoice",
                                         "BadName",   "BadLength",  "BadImplementation"};
    if (!error)
        return QStringLiteral("no reply");
    if (error->error_code < std::size(kNames) && kNames[error->error_code])
        return QString::fromLatin1(kNames[error->error_code]);
    return QStringLiteral("X error %1").arg(error->error_code);
}

xcb_screen_t *screenOf(xcb_connection_t *conn, int screenNumber)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem; xcb_screen_next(&it), ++i) {
        if (i == screenNumber)
            return it.data;
    }
    return nullptr;
}

QString serverDescription(xcb_connection_t *conn)
{
    const xcb_setup_t *setup = xcb_get_setup(conn);
    return QString::fromLatin1(xcb_setup_vendor(setup), xcb_setup_vendor_length(setup));
}

// The screen's size now. The connection's setup keeps the size the screen
// had when it connected: after a mode change only the root window tells
// the new one.
QSize screenSizeOf(xcb_connection_t *conn, const xcb_screen_t *screen)
{
    XcbPtr<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, screen->root), nullptr));
    if (root)
        return {root->width, root->height};
    return {screen->width_in_pixels, screen->height_in_pixels};
}

QString atomName(xcb_connection_t *conn, xcb_atom_t atom)
{
    XcbPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr));
    if (!reply)
        return QString();
    return QString::fromLatin1(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

// RandR 1.5 monitors in the server's order; without it the whole screen is one monitor.
QList<MonitorDescription> monitorsOf(xcb_connection_t *conn, xcb_screen_t *screen)
{
    QList<MonitorDescription> result;
    const QString adapter = serverDescription(conn);
    const xcb_query_extension_reply_t *randr = xcb_get_extension_data(conn, &xcb_randr_id);
    bool haveMonitors = false;
    if (randr && randr->present) {
        XcbPtr<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
        haveMonitors = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    if (haveMonitors) {
        XcbPtr<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, screen->root, 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t *m = it.data;
                result.append({atomName(conn, m->name), QRect(m->x, m->y, m->width, m->height), adapter});
            }
        }
    }
    if (result.isEmpty())
        result.append({QStringLiteral("screen"), QRect(QPoint(0, 0), screenSizeOf(conn, screen)), adapter});
    return result;
}

quint8 unpremultiply(quint32 channel, quint32 alpha)
{
    return quint8(qMin<quint32>(255, (channel * 255 + alpha / 2) / alpha));
}

class X11MonitorGrabber final : public MonitorGrabber
{
public:
    explicit X11MonitorGrabber(const QByteArray &display) : m_display(display) {}
    ~X11MonitorGrabber() override
    {
        releaseDuplication();
        m_conn.reset();
    }

    OpenResult open(int monitorIndex) override
    {
        m_monitorIndex = monitorIndex;
        if (!connectServer())
            return OpenResult::NoConnection;
        if (!findMonitor())
            return OpenResult::NoMonitor;
        if (!checkDevice())
            return OpenResult::NoDevice;
        return setUpDuplication() ? OpenResult::Ok : OpenResult::NoDuplication;
    }

    bool recreate() override
    {
        releaseDuplication();
        if (!m_conn || xcb_connection_has_error(m_conn.get())) {
            m_conn.reset();
            if (!connectServer() || !checkDevice())
                return false;
        }
        return findMonitor() && setUpDuplication();
    }

    QSize sizePx() const override { return m_monitor.size(); }

    Acquire acquireNextFrame(qint64 timeoutUs, FrameInfo *info) override
    {
        *info = FrameInfo();
        if (!m_seg)
            return Acquire::AccessLost;
        QElapsedTimer waited;
        waited.start();
        xcb_flush(m_conn.get());
        // A window that joins or leaves the exclusion list changes the picture
        // without any drawing: the image kept from before may show it.
        const QList<quintptr> excluded = CaptureExclusion::excludedWindowIds();
        if (m_visible->setWindows(excluded)) {
            m_damaged = true;
            if (excluded.isEmpty())
                m_cover->clear();
        }
        for (;;) {
            drainEvents();
            if (m_visible->refresh())
                m_damaged = true;
            m_cover->add(m_visible->takeChanges());
            if (m_hiddenDamage && !m_damaged && m_sinceHiddenRecheck.elapsed() >= kHiddenRecheckMs)
                m_damaged = true;
            if (xcb_connection_has_error(m_conn.get()) || m_layoutChanged)
                return Acquire::AccessLost;
            if (m_damaged || m_shapeDirty)
                break;
            const qint64 remainingNs = timeoutUs * 1000 - waited.nsecsElapsed();
            if (remainingNs <= 0)
                break;
            // ppoll: the due time of a frame is finer than a millisecond.
            pollfd fd{xcb_get_file_descriptor(m_conn.get()), POLLIN, 0};
            const timespec wait{time_t(remainingNs / 1000000000), long(remainingNs % 1000000000)};
            ::ppoll(&fd, 1, &wait, nullptr);
        }
        if (!updatePointer(info))
            return Acquire::AccessLost;
        info->imageChanged = m_damaged;
        if (m_damaged) {
            // The whole image is read again: the hidden damage is in it.
            m_hiddenDamage = false;
            m_sinceHiddenRecheck.start();
        }
        m_damaged = false;
        const bool any = info->imageChanged || info->pointerMoved || info->shapeChanged;
        return any ? Acquire::Frame : Acquire::Timeout;
    }

    // The image stays in the shared memory segment: the server writes it
    // there and the capture reads it from there, with no copy in between.
    Acquire fetchImage() override
    {
        if (!m_seg)
            return Acquire::AccessLost;
        // The changes reported meanwhile are read first, so that the answer
        // asked below is as fresh as can be.
        drainEvents();
        for (int attempt = 1;; ++attempt) {
            // Asked before the image, when a window changed since the last
            // one: the image is then read from the stacking the answer describes.
            const QRegion visibleBefore = visibleArea();
            const QRect boundsBefore = m_visible->bounds();
            xcb_connection_t *c = m_conn.get();
            const xcb_shm_get_image_cookie_t cookie =
                xcb_shm_get_image(c, m_root, m_monitor.x(), m_monitor.y(), m_monitor.width(), m_monitor.height(), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, m_seg, 0);
            xcb_generic_error_t *error = nullptr;
            XcbPtr<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, &error));
            XcbPtr<xcb_generic_error_t> errorHolder(error);
            if (!reply) {
                if (xcb_connection_has_error(c))
                    return Acquire::AccessLost;
                m_failure = QStringLiteral("X shared memory read failed (%1)").arg(errorName(error));
                return Acquire::Failed;
            }
            // A change reported with a number from the answer's first
            // request up to the image's came while the tree or the image was
            // read; one numbered from the image on came after it. A window in
            // front that moved (a drag across ours) is followed event by
            // event: the image's stacking is the answer's with the moves
            // reported before it. Any other change leaves it unknown.
            m_readingSince = m_visible->answerSequence();
            m_readingImage = cookie.sequence;
            m_changedWhileRead = m_visible->isStale(); // the walk of the tree raced a change
            m_inImage.reset();
            drainEvents();
            m_readingImage.reset();
            const InImage inImage = m_inImage.value_or(currentlyHidden());
            QRegion visible = (inImage.visible - inImage.stillCovered) + inImage.undrawn;
            if (m_changedWhileRead) {
                if (attempt < kReadAttempts)
                    continue; // read again, after a fresh answer
                // The image shows the stacking of either answer or one
                // between them: what either shows of ours is hidden. Another
                // window moving across ours covers in between no less than
                // at both ends; ours moving may stand anywhere on its way, so
                // all of that way is hidden for this image.
                visible += visibleBefore + visibleArea();
                if (m_visible->bounds() != boundsBefore)
                    visible += boundsBefore.united(m_visible->bounds());
            }
            findExcludedRects(visible);
            return Acquire::Frame;
        }
    }

    uchar *imageBits() override { return m_shmAddr; }
    int imageBytesPerLine() const override { return m_monitor.width() * 4; }

    QList<QRect> excludedRects() const override { return m_excluded; }
    QString failureText() const override { return m_failure; }
    bool pointerVisible() const override { return m_pointerVisible; }
    QPoint pointerPositionPx() const override { return m_pointerPos; }
    const PointerShape &pointerShape() const override { return m_shape; }
    bool leftButtonDown() const override { return m_buttons & XCB_KEY_BUT_MASK_BUTTON_1; }
    bool rightButtonDown() const override { return m_buttons & XCB_KEY_BUT_MASK_BUTTON_3; }

private:
    bool connectServer()
    {
        // The server may go away while this thread writes to it; that is a
        // lost connection to retry, not the end of the program.
        blockBrokenPipeSignalOnThisThread();
        int screenNumber = 0;
        ConnectionPtr conn(xcb_connect(m_display.isEmpty() ? nullptr : m_display.constData(), &screenNumber));
        xcb_screen_t *screen = xcb_connection_has_error(conn.get()) ? nullptr : screenOf(conn.get(), screenNumber);
        if (!screen) {
            m_failure = QStringLiteral("X display connection failed");
            return false;
        }
        m_conn = std::move(conn);
        m_randrSelected = false;
        m_screen = screen;
        m_screenNumber = screenNumber;
        m_root = screen->root;
        // Fetch the extension data in one round trip before any query uses it.
        xcb_prefetch_extension_data(m_conn.get(), &xcb_shm_id);
        xcb_prefetch_extension_data(m_conn.get(), &xcb_damage_id);
        xcb_prefetch_extension_data(m_conn.get(), &xcb_xfixes_id);
        xcb_prefetch_extension_data(m_conn.get(), &xcb_randr_id);
        return true;
    }

    bool checkDevice()
    {
        const QString missing = missingExtension();
        if (!missing.isEmpty()) {
            m_failure = QStringLiteral("X extensions failed (%1 missing)").arg(missing);
            return false;
        }
        if (!hasCapturablePixels()) {
            m_failure = QStringLiteral("X screen format failed (24-bit colour in 32-bit pixels needed)");
            return false;
        }
        return true;
    }

    // The first extension capture needs that the server lacks, empty when
    // it has them all; notes their event numbers.
    QString missingExtension()
    {
        xcb_connection_t *c = m_conn.get();
        const auto *shm = xcb_get_extension_data(c, &xcb_shm_id);
        const auto *damage = xcb_get_extension_data(c, &xcb_damage_id);
        const auto *xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (!shm || !shm->present)
            return QStringLiteral("MIT-SHM");
        if (!damage || !damage->present)
            return QStringLiteral("DAMAGE");
        if (!xfixes || !xfixes->present)
            return QStringLiteral("XFIXES");
        // Both extensions refuse requests until the client has said its version.
        XcbPtr<xcb_xfixes_query_version_reply_t> xfixesVersion(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        XcbPtr<xcb_damage_query_version_reply_t> damageVersion(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!xfixesVersion || xfixesVersion->major_version < 2)
            return QStringLiteral("XFIXES 2");
        if (!damageVersion)
            return QStringLiteral("DAMAGE 1.1");
        m_damageEventBase = damage->first_event;
        m_xfixesEventBase = xfixes->first_event;
        const auto *randr = xcb_get_extension_data(c, &xcb_randr_id);
        m_randrEventBase = (randr && randr->present) ? randr->first_event : 0;
        return {};
    }

    // The frame format is B, G, R, X in memory: a 24- or 32-bit visual in
    // 32-bit little-endian pixels.
    bool hasCapturablePixels() const
    {
        const xcb_setup_t *setup = xcb_get_setup(m_conn.get());
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || m_screen->root_depth < 24)
            return false;
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
            if (it.data->depth == m_screen->root_depth)
                return it.data->bits_per_pixel == 32;
        }
        return false;
    }

    bool findMonitor()
    {
        const QList<MonitorDescription> monitors = monitorsOf(m_conn.get(), m_screen);
        if (m_monitorIndex >= monitors.size())
            return false;
        m_screenRect = QRect(QPoint(0, 0), screenSizeOf(m_conn.get(), m_screen));
        m_monitor = monitors.at(m_monitorIndex).geometryPx.intersected(m_screenRect);
        return m_monitor.width() > 0 && m_monitor.height() > 0;
    }

    bool setUpDuplication()
    {
        xcb_connection_t *c = m_conn.get();
        const size_t size = size_t(m_monitor.width()) * size_t(m_monitor.height()) * 4;
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            qCWarning(lcCapture, "capture: shared memory of %zu bytes refused", size);
            return sharedMemoryFailed(QStringLiteral("shmget: ") + qt_error_string(errno));
        }
        void *addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1)) {
            const QString why = QStringLiteral("shmat: ") + qt_error_string(errno);
            shmctl(id, IPC_RMID, nullptr);
            return sharedMemoryFailed(why);
        }
        const xcb_shm_seg_t seg = xcb_generate_id(c);
        XcbPtr<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0)));
        // Once both sides are attached the segment can be marked for removal:
        // the kernel frees it when the last of us detaches, even after a crash.
        shmctl(id, IPC_RMID, nullptr);
        if (error || xcb_connection_has_error(c)) {
            shmdt(addr);
            // BadAccess: the server cannot reach this process's memory (it
            // runs on another machine, or in another container).
            return sharedMemoryFailed(xcb_connection_has_error(c) ? QStringLiteral("connection lost")
                                                                  : errorName(error.get()));
        }
        m_seg = seg;
        m_shmAddr = static_cast<uchar *>(addr);

        m_damage = xcb_generate_id(c);
        error.reset(xcb_request_check(
            c, xcb_damage_create_checked(c, m_damage, m_root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES)));
        if (error) {
            m_failure = QStringLiteral("X damage failed (%1)").arg(errorName(error.get()));
            m_damage = 0;
            releaseDuplication();
            return false;
        }
        m_visible = std::make_unique<X11VisibleArea>(c, m_root);
        m_cover = std::make_unique<X11UndrawnCover>(c, m_root, m_screenRect, m_screenNumber, m_damageEventBase,
                                                    m_xfixesEventBase);
        xcb_xfixes_select_cursor_input(c, m_root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        // Once per connection: the server answers every selection with a
        // screen change event when the screen changed since the first one,
        // and a capture made again for that event would select again, for
        // ever, a few frames a second.
        if (m_randrEventBase && !m_randrSelected) {
            xcb_randr_select_input(c, m_root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
            m_randrSelected = true;
        }
        xcb_flush(c);
        // A fresh capture reports the whole picture and the pointer once.
        m_damaged = true;
        m_shapeDirty = true;
        m_layoutChanged = false;
        m_lastRootPos = QPoint(INT_MIN, INT_MIN);
        return true;
    }

    bool sharedMemoryFailed(const QString &why)
    {
        m_failure = QStringLiteral("X shared memory failed (%1)").arg(why);
        return false;
    }

    void releaseDuplication()
    {
        m_cover.reset();
        m_visible.reset();
        m_excluded.clear();
        m_excludedRegion = QRegion();
        if (m_conn && !xcb_connection_has_error(m_conn.get())) {
            if (m_damage)
                xcb_damage_destroy(m_conn.get(), m_damage);
            if (m_seg)
                xcb_shm_detach(m_conn.get(), m_seg);
            xcb_flush(m_conn.get());
        }
        if (m_shmAddr)
            shmdt(m_shmAddr);
        m_shmAddr = nullptr;
        m_seg = 0;
        m_damage = 0;
    }

    void drainEvents()
    {
        while (xcb_generic_event_t *raw = xcb_poll_for_event(m_conn.get())) {
            XcbPtr<xcb_generic_event_t> event(raw);
            const int type = event->response_type & 0x7f;
            // The first event from after the image: what the area and the
            // waiting parts were when it was read.
            if (m_readingImage && !m_inImage && !xcbSequenceBefore(raw->full_sequence, *m_readingImage))
                m_inImage = currentlyHidden();
            if (m_cover && m_cover->handleEvent(raw))
                continue; // a window's own drawing, or the compositing manager's coming or going
            if (type == m_damageEventBase + XCB_DAMAGE_NOTIFY) {
                const auto *notify = reinterpret_cast<xcb_damage_notify_event_t *>(raw);
                if (notify->damage != m_damage)
                    continue; // a window's no longer watched
                const QRect area(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
                // A window that came over ours drew there: its picture is on the screen now.
                if (m_cover && m_cover->screenDrawn(area, notify->level & kDamageNotifyMore))
                    m_damaged = true;
                if (area.intersects(m_monitor)) {
                    if (insideExcluded(area.translated(-m_monitor.topLeft()))) {
                        m_hiddenDamage = true;
                        if (!m_sinceHiddenRecheck.isValid())
                            m_sinceHiddenRecheck.start();
                    } else
                        m_damaged = true;
                }
            } else if (type == m_xfixesEventBase + XCB_XFIXES_CURSOR_NOTIFY) {
                m_shapeDirty = true;
            } else if (m_randrEventBase && type == m_randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
                m_layoutChanged = true;
            } else if (m_visible) {
                const X11VisibleArea::Change change = m_visible->handleEvent(raw);
                if (change == X11VisibleArea::Change::None)
                    continue;
                // Our windows came out from under another one, or went under
                // it: what is hidden changed, with or without drawing.
                m_damaged = true;
                m_cover->stackingChanged();
                m_cover->add(m_visible->takeChanges());
                if (change == X11VisibleArea::Change::Unknown && m_readingImage &&
                    !xcbSequenceBefore(raw->full_sequence, m_readingSince) &&
                    xcbSequenceBefore(raw->full_sequence, *m_readingImage))
                    m_changedWhileRead = true;
            }
            // Errors of unchecked requests (type 0) concern windows that went
            // away meanwhile; the next pass simply asks again.
        }
    }

    // What of our windows the screen shows, asking the tree when it changed;
    // what other windows newly cover there waits for their drawing.
    QRegion visibleArea()
    {
        const QRegion area = m_visible->area();
        m_cover->add(m_visible->takeChanges());
        return area;
    }

    // One round trip per pass: position, buttons and, after a shape change, the image.
    bool updatePointer(FrameInfo *info)
    {
        xcb_connection_t *c = m_conn.get();
        const xcb_query_pointer_cookie_t pointerCookie = xcb_query_pointer(c, m_root);
        xcb_xfixes_get_cursor_image_cookie_t shapeCookie{};
        const bool wantShape = m_shapeDirty;
        if (wantShape)
            shapeCookie = xcb_xfixes_get_cursor_image(c);
        XcbPtr<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, pointerCookie, nullptr));
        XcbPtr<xcb_xfixes_get_cursor_image_reply_t> shape(
            wantShape ? xcb_xfixes_get_cursor_image_reply(c, shapeCookie, nullptr) : nullptr);
        if (!pointer)
            return !xcb_connection_has_error(c);
        m_buttons = pointer->mask;
        if (wantShape) {
            m_shapeDirty = false;
            if (shape) {
                m_shape = colourPointerFromPremultiplied(xcb_xfixes_get_cursor_image_cursor_image(shape.get()),
                                                         shape->width, shape->height, QPoint(shape->xhot, shape->yhot));
            } else {
                m_shape = PointerShape();
            }
            info->shapeChanged = true;
        }
        const QPoint rootPos(pointer->root_x, pointer->root_y);
        const bool visible = pointer->same_screen && m_monitor.contains(rootPos);
        const QPoint pos = rootPos - m_monitor.topLeft() - m_shape.hotSpotPx;
        if (rootPos != m_lastRootPos || visible != m_pointerVisible || (wantShape && pos != m_pointerPos)) {
            m_lastRootPos = rootPos;
            m_pointerVisible = visible;
            m_pointerPos = pos;
            info->pointerMoved = true;
        }
        return true;
    }

    // Drawing inside our own windows (the preview redrawing itself above
    // all) never reaches a frame: taken as a change, every preview frame
    // would damage the screen and bring the next one. It is still looked at
    // now and then, since a window that shrank or moved within its old place
    // uncovers the desktop there.
    bool insideExcluded(const QRect &areaOnMonitor) const
    {
        if (!m_excludedRegion.boundingRect().contains(areaOnMonitor))
            return false;
        return std::any_of(m_excluded.cbegin(), m_excluded.cend(),
                           [&](const QRect &r) { return r.contains(areaOnMonitor); }) ||
               QRegion(areaOnMonitor).subtracted(m_excludedRegion).isEmpty();
    }

    // Only the part of our windows that the screen shows is filled: a window
    // in front of them is part of the desktop and shows as it is.
    void findExcludedRects(const QRegion &visibleOnRoot)
    {
        m_excludedRegion = visibleOnRoot.intersected(m_monitor).translated(-m_monitor.topLeft());
        m_excluded = QList<QRect>(m_excludedRegion.begin(), m_excludedRegion.end());
    }

    QByteArray m_display;
    ConnectionPtr m_conn;
    xcb_screen_t *m_screen = nullptr; // points into the connection's setup
    int m_screenNumber = 0;
    xcb_window_t m_root = 0;
    int m_monitorIndex = 0;
    QRect m_screenRect; // as findMonitor() found it, after any mode change
    QRect m_monitor;
    quint8 m_damageEventBase = 0;
    quint8 m_xfixesEventBase = 0;
    quint8 m_randrEventBase = 0;
    bool m_randrSelected = false; // this connection hears of screen changes

    uchar *m_shmAddr = nullptr;
    xcb_shm_seg_t m_seg = 0;
    xcb_damage_damage_t m_damage = 0;

    bool m_damaged = false;
    bool m_hiddenDamage = false; // damage only inside the excluded windows
    QElapsedTimer m_sinceHiddenRecheck;
    bool m_shapeDirty = false;
    bool m_layoutChanged = false;
    QString m_failure;                         // what the last failed step says
    std::unique_ptr<X11VisibleArea> m_visible; // what of our windows the screen shows
    std::unique_ptr<X11UndrawnCover> m_cover;  // ...and what windows that came over them have not drawn yet
    QRegion m_excludedRegion;                  // ...on the monitor, for the image of the last fetch
    QList<QRect> m_excluded;                   // the same as rectangles
    // While an image is read: the sequence numbers of the answer's first
    // request and of the image's, whether a change came between them, and
    // what the area and the waiting parts were when it was read.
    quint32 m_readingSince = 0;
    std::optional<quint32> m_readingImage;
    bool m_changedWhileRead = false;
    struct InImage
    {
        QRegion visible;      // the answer with the moves followed up to the image
        QRegion stillCovered; // ...of which the screen still showed a window in front
        QRegion undrawn;
    };
    std::optional<InImage> m_inImage;
    InImage currentlyHidden() const { return {m_visible->lastArea(), m_cover->stillCovered(), m_cover->area()}; }

    QPoint m_lastRootPos;
    bool m_pointerVisible = false;
    QPoint m_pointerPos;
    PointerShape m_shape;
    quint16 m_buttons = 0;
};

} // namespace

std::unique_ptr<MonitorGrabber> createX11MonitorGrabber(const QByteArray &display)
{
    Q_UNUSED(g_exclusionAnnounced);
    return std::make_unique<X11MonitorGrabber>(display);
}

QList<MonitorDescription> listX11Monitors(const QByteArray &display)
{
    int screenNumber = 0;
    ConnectionPtr conn(xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber));
    if (xcb_connection_has_error(conn.get()))
        return {};
    xcb_screen_t *screen = screenOf(conn.get(), screenNumber);
    if (!screen)
        return {};
    return monitorsOf(conn.get(), screen);
}

PointerShape colourPointerFromPremultiplied(const quint32 *argb, int widthPx, int heightPx, QPoint hotSpotPx)
{
    PointerShape shape;
    if (!argb || widthPx <= 0 || heightPx <= 0)
        return shape;
    shape.type = 2;
    shape.widthPx = widthPx;
    shape.heightPx = heightPx;
    shape.pitchBytes = widthPx * 4;
    shape.hotSpotPx = hotSpotPx;
    shape.bits.resize(qsizetype(widthPx) * heightPx * 4);
    auto *out = reinterpret_cast<uchar *>(shape.bits.data());
    for (qsizetype i = 0; i < qsizetype(widthPx) * heightPx; ++i, out += 4) {
        const quint32 p = argb[i];
        const quint32 a = p >> 24;
        if (a == 0) {
            out[0] = out[1] = out[2] = out[3] = 0;
            continue;
        }
        out[0] = unpremultiply(p & 0xff, a);
        out[1] = unpremultiply((p >> 8) & 0xff, a);
        out[2] = unpremultiply((p >> 16) & 0xff, a);
        out[3] = quint8(a);
    }
    return shape;
}
