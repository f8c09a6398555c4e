// The PipeWire side of a portal screen capture. The only file that includes
// PipeWire's headers for it; the stream runs on a loop of its own that the
// capture thread turns in wait(), so every callback below runs on that thread.
#include "host/pipewirescreenstream.h"

#include "core/logcategories.h"
#include "host/picturetransform.h"
#include "host/pipewireclient.h"

#include <QElapsedTimer>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The largest pointer image asked for in the metadata, in pixels a side.
constexpr int kMaxPointerSidePx = 256;
constexpr size_t kPodBufferBytes = 1024;

constexpr quint32 pointerMetaBytes(int sidePx)
{
    return quint32(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(sidePx) * size_t(sidePx) * 4);
}

// One premultiplied pixel of the metadata's bitmap as 0xAARRGGBB.
quint32 argbOf(const uchar *p, quint32 format)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
        return quint32(p[3]) << 24 | quint32(p[0]) << 16 | quint32(p[1]) << 8 | p[2];
    case SPA_VIDEO_FORMAT_BGRA:
        return quint32(p[3]) << 24 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0];
    case SPA_VIDEO_FORMAT_ARGB:
        return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
    case SPA_VIDEO_FORMAT_ABGR:
        return quint32(p[0]) << 24 | quint32(p[3]) << 16 | quint32(p[2]) << 8 | p[1];
    default:
        return 0;
    }
}

bool knownBitmapFormat(quint32 format)
{
    return format == SPA_VIDEO_FORMAT_RGBA || format == SPA_VIDEO_FORMAT_BGRA || format == SPA_VIDEO_FORMAT_ARGB ||
           format == SPA_VIDEO_FORMAT_ABGR;
}

// The bitmap after a cursor's metadata, when it lies whole inside the area;
// a null shape (type 0) for an empty one; nullopt when there is no new one.
std::optional<PointerShape> bitmapShape(const uchar *base, quint32 sizeBytes, const spa_meta_cursor &cursor)
{
    if (cursor.bitmap_offset < sizeof(spa_meta_cursor) ||
        quint64(cursor.bitmap_offset) + sizeof(spa_meta_bitmap) > sizeBytes)
        return std::nullopt;
    spa_meta_bitmap bitmap;
    std::memcpy(&bitmap, base + cursor.bitmap_offset, sizeof bitmap);
    if (bitmap.format == 0)
        return std::nullopt;
    if (bitmap.offset == 0)
        return PointerShape(); // the pointer has no image: nothing to draw
    const int w = int(bitmap.size.width);
    const int h = int(bitmap.size.height);
    const quint64 room = sizeBytes - cursor.bitmap_offset;
    if (!knownBitmapFormat(bitmap.format) || w <= 0 || h <= 0 || w > kMaxPointerSidePx || h > kMaxPointerSidePx ||
        bitmap.stride < w * 4 || bitmap.offset < sizeof(spa_meta_bitmap) ||
        bitmap.offset + quint64(bitmap.stride) * quint64(h - 1) + quint64(w) * 4 > room)
        return std::nullopt;
    const uchar *pixels = base + cursor.bitmap_offset + bitmap.offset;
    QList<quint32> argb(qsizetype(w) * h);
    for (int y = 0; y < h; ++y) {
        const uchar *row = pixels + qsizetype(y) * bitmap.stride;
        for (int x = 0; x < w; ++x)
            argb[qsizetype(y) * w + x] = argbOf(row + x * 4, bitmap.format);
    }
    return colourPointerFromPremultiplied(argb.constData(), w, h, QPoint(cursor.hotspot.x, cursor.hotspot.y));
}

} // namespace

PointerMetaChange applyPointerMeta(const void *meta, quint32 sizeBytes, PointerMetaState *state)
{
    PointerMetaChange change;
    if (!meta || sizeBytes < sizeof(spa_meta_cursor))
        return change;
    const auto *base = static_cast<const uchar *>(meta);
    spa_meta_cursor cursor;
    std::memcpy(&cursor, base, sizeof cursor);
    // An id of 0: the pointer is not over this monitor (or hidden).
    const bool visible = spa_meta_cursor_is_valid(&cursor);
    const QPoint position = visible ? QPoint(cursor.position.x, cursor.position.y) : state->hotSpotPositionPx;
    if (visible != state->visible || position != state->hotSpotPositionPx) {
        state->visible = visible;
        state->hotSpotPositionPx = position;
        change.moved = true;
    }
    if (!visible)
        return change;
    if (std::optional<PointerShape> shape = bitmapShape(base, sizeBytes, cursor)) {
        state->shape = std::move(*shape);
        change.shapeChanged = true;
    }
    return change;
}

// The stream and the registry go before the core they live on (the base).
struct PipeWireScreenStream::Private : PipeWireClient
{
    pw_registry *registry = nullptr;
    pw_stream *stream = nullptr;
    spa_hook registryListener{};
    spa_hook streamListener{};

    quint32 nodeId = 0;
    bool withPointerMeta = false;
    State state = State::Connecting;
    QString error;
    QSize size; // the agreed size of the compositor's buffers; sizePx() is the picture's upright
    // How the newest picture is turned (a rotated monitor): it is copied upright.
    PictureTransform transform = PictureTransform::Normal;
    pw_buffer *newest = nullptr; // the newest picture, not yet taken
    Changes changes;
    PointerMetaState pointer;

    ~Private()
    {
        if (stream) {
            if (newest)
                pw_stream_queue_buffer(stream, newest);
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
        }
    }

    void end(State to, const QString &why)
    {
        if (state == State::Ended || state == State::Failed)
            return;
        state = to;
        error = why;
        qCInfo(lcCapture, "capture: PipeWire stream %s%s%s", to == State::Ended ? "ended" : "failed",
               why.isEmpty() ? "" : ": ", qPrintable(why));
    }

    // Every picture but the newest goes back to the compositor at once; the
    // pointer is read from each, so no movement is lost.
    void onProcess()
    {
        while (pw_buffer *b = pw_stream_dequeue_buffer(stream)) {
            readPointer(b->buffer);
            if (!holdsPicture(b->buffer)) {
                pw_stream_queue_buffer(stream, b);
                continue;
            }
            if (newest)
                pw_stream_queue_buffer(stream, newest);
            newest = b;
            changes.image = true;
            followTransform(b->buffer);
        }
    }

    // The monitor was rotated or flipped: the compositor says so on each
    // picture, at the same buffer size. Turned upright, a quarter turn
    // gives the picture a new size.
    void followTransform(spa_buffer *buffer)
    {
        const auto *meta = static_cast<const spa_meta_videotransform *>(
            spa_buffer_find_meta_data(buffer, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)));
        const PictureTransform now = meta ? pictureTransformOf(meta->transform) : PictureTransform::Normal;
        if (now == transform)
            return;
        const QSize before = uprightSizePx(size, transform);
        transform = now;
        const QSize upright = uprightSizePx(size, transform);
        changes.resized = changes.resized || upright != before;
        // The pointer the compositor places on its picture moves with it.
        changes.pointer = changes.pointer || withPointerMeta;
        qCInfo(lcCapture, "capture: PipeWire picture %dx%d turned by the compositor (transform %u): %dx%d upright",
               size.width(), size.height(), unsigned(transform), upright.width(), upright.height());
    }

    void readPointer(spa_buffer *buffer)
    {
        if (!withPointerMeta)
            return;
        const spa_meta *meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
        if (!meta || !meta->data)
            return;
        const PointerMetaChange change = applyPointerMeta(meta->data, meta->size, &pointer);
        changes.pointer = changes.pointer || change.moved || change.shapeChanged;
        changes.shape = changes.shape || change.shapeChanged;
    }

    // A buffer that carries only pointer metadata, or a picture the
    // compositor marked as damaged, or one that does not fit the agreed
    // size, is no picture.
    bool holdsPicture(spa_buffer *buffer) const
    {
        if (buffer->n_datas < 1 || !buffer->datas[0].data || !buffer->datas[0].chunk || size.isEmpty())
            return false;
        if (const auto *header = static_cast<const spa_meta_header *>(
                spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
            header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
            return false;
        const spa_data &data = buffer->datas[0];
        const spa_chunk &chunk = *data.chunk;
        if (chunk.size == 0 || (chunk.flags & SPA_CHUNK_FLAG_CORRUPTED))
            return false;
        const qint64 rowBytes = qint64(size.width()) * 4;
        const qint64 stride = chunk.stride > 0 ? chunk.stride : rowBytes;
        const qint64 needed = qint64(chunk.offset) + stride * (size.height() - 1) + rowBytes;
        return stride >= rowBytes && needed <= qint64(data.maxsize);
    }

    void onParamChanged(quint32 id, const spa_pod *param)
    {
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 ||
            (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) || info.size.width < 1 ||
            info.size.height < 1) {
            end(State::Failed, QStringLiteral("the compositor offers no picture in B, G, R, X order"));
            return;
        }
        const QSize agreed(int(info.size.width), int(info.size.height));
        if (agreed != size) {
            // A picture of the old size is of no use any more.
            if (newest) {
                pw_stream_queue_buffer(stream, newest);
                newest = nullptr;
                changes.image = false;
            }
            if (!size.isEmpty())
                changes.resized = true;
            size = agreed;
            qCInfo(lcCapture, "capture: PipeWire picture %dx%d", agreed.width(), agreed.height());
        }
        state = State::Streaming;
        answerFormat();
    }

    // Shared memory only (mapped by PipeWire), the pointer as metadata when
    // it was asked of the portal, the header that marks damaged pictures,
    // and how the picture is turned (a rotated monitor).
    void answerFormat()
    {
        uchar bytes[kPodBufferBytes];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        const spa_pod *params[4];
        quint32 count = 0;
        params[count++] = static_cast<const spa_pod *>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                       SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[count++] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
        params[count++] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoTransform),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_videotransform)))));
        if (withPointerMeta)
            params[count++] = static_cast<const spa_pod *>(
                spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                           SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                                           SPA_POD_CHOICE_RANGE_Int(int(pointerMetaBytes(64)), int(pointerMetaBytes(1)),
                                                                    int(pointerMetaBytes(kMaxPointerSidePx)))));
        pw_stream_update_params(stream, params, count);
    }
};

namespace {

PipeWireScreenStream::Private *of(void *data)
{
    return static_cast<PipeWireScreenStream::Private *>(data);
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void *data, pw_stream_state, pw_stream_state state, const char *error) {
        if (state == PW_STREAM_STATE_ERROR)
            of(data)->end(PipeWireScreenStream::State::Failed, QString::fromUtf8(error ? error : "unknown error"));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            of(data)->end(PipeWireScreenStream::State::Ended, QStringLiteral("disconnected"));
    };
    e.param_changed = [](void *data, uint32_t id, const spa_pod *param) { of(data)->onParamChanged(id, param); };
    // Buffers go when the stream loses its format or its peer: the one kept
    // for the next picture must not be given back after that.
    e.remove_buffer = [](void *data, pw_buffer *buffer) {
        if (of(data)->newest == buffer)
            of(data)->newest = nullptr;
    };
    e.process = [](void *data) { of(data)->onProcess(); };
    return e;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = [](void *data, uint32_t id, int, int res, const char *message) {
        // The connection itself broke: the portal's PipeWire remote is gone.
        if (id == PW_ID_CORE && res == -EPIPE)
            of(data)->end(PipeWireScreenStream::State::Ended, QStringLiteral("PipeWire connection closed"));
        else if (id == PW_ID_CORE)
            of(data)->end(PipeWireScreenStream::State::Failed, QString::fromUtf8(message ? message : ""));
    };
    return e;
}();

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    // The compositor removed the node: the share was stopped on the desktop.
    e.global_remove = [](void *data, uint32_t id) {
        if (id == of(data)->nodeId)
            of(data)->end(PipeWireScreenStream::State::Ended, QStringLiteral("the screen's node was removed"));
    };
    return e;
}();

} // namespace

PipeWireScreenStream::PipeWireScreenStream() : d(std::make_unique<Private>())
{
    PipeWireClient::initOnce();
}

PipeWireScreenStream::~PipeWireScreenStream() = default;

bool PipeWireScreenStream::connect(int pipewireFd, quint32 nodeId, bool withPointerMeta)
{
    d->nodeId = nodeId;
    d->withPointerMeta = withPointerMeta;
    d->loop = pw_loop_new(nullptr);
    if (d->loop) {
        pw_loop_enter(d->loop);
        d->entered = true;
        d->context = pw_context_new(d->loop, nullptr, 0);
    }
    if (!d->context) {
        ::close(pipewireFd);
        d->end(State::Failed, QStringLiteral("cannot set up PipeWire"));
        return false;
    }
    d->core = pw_context_connect_fd(d->context, pipewireFd, nullptr, 0); // owns the descriptor from here
    if (!d->core) {
        d->end(State::Failed,
               QStringLiteral("cannot connect to PipeWire: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    pw_core_add_listener(d->core, &d->coreListener, &kCoreEvents, d.get());
    d->registry = pw_core_get_registry(d->core, PW_VERSION_REGISTRY, 0);
    if (d->registry)
        pw_registry_add_listener(d->registry, &d->registryListener, &kRegistryEvents, d.get());
    d->stream = pw_stream_new(d->core, "TavrelStream screen",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!d->stream) {
        d->end(State::Failed, QStringLiteral("cannot make a PipeWire stream"));
        return false;
    }
    pw_stream_add_listener(d->stream, &d->streamListener, &kStreamEvents, d.get());

    // Any size, any rate: the compositor decides, and says so when it changes.
    uchar bytes[kPodBufferBytes];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    spa_rectangle defaultSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction defaultRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
    const spa_pod *format = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
    const int result =
        pw_stream_connect(d->stream, PW_DIRECTION_INPUT, nodeId,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1);
    if (result < 0) {
        d->end(State::Failed,
               QStringLiteral("cannot connect the stream: %1").arg(QString::fromLocal8Bit(strerror(-result))));
        return false;
    }
    return true;
}

PipeWireScreenStream::Changes PipeWireScreenStream::wait(qint64 timeoutNs)
{
    QElapsedTimer waited;
    waited.start();
    const int fd = pw_loop_get_fd(d->loop);
    for (;;) {
        pw_loop_iterate(d->loop, 0);
        const bool any = d->changes.image || d->changes.pointer || d->changes.shape || d->changes.resized;
        if (any || d->state == State::Ended || d->state == State::Failed)
            break;
        const qint64 remainingNs = timeoutNs - waited.nsecsElapsed();
        if (remainingNs <= 0)
            break;
        // ppoll: the due time of a frame is finer than a millisecond.
        pollfd pfd{fd, POLLIN, 0};
        const timespec wait{time_t(remainingNs / 1000000000), long(remainingNs % 1000000000)};
        ::ppoll(&pfd, 1, &wait, nullptr);
    }
    return std::exchange(d->changes, Changes());
}

PipeWireScreenStream::State PipeWireScreenStream::state() const
{
    return d->state;
}

QString PipeWireScreenStream::errorText() const
{
    return d->error;
}

QSize PipeWireScreenStream::sizePx() const
{
    return uprightSizePx(d->size, d->transform);
}

bool PipeWireScreenStream::takeImage(QByteArray *target)
{
    pw_buffer *b = std::exchange(d->newest, nullptr);
    if (!b)
        return false;
    const spa_data &data = b->buffer->datas[0];
    const qsizetype rowBytes = qsizetype(d->size.width()) * 4;
    const qsizetype stride = data.chunk->stride > 0 ? data.chunk->stride : rowBytes;
    const auto *src = static_cast<const uchar *>(data.data) + data.chunk->offset;
    copyUpright(src, stride, d->size, d->transform, target);
    pw_stream_queue_buffer(d->stream, b);
    return true;
}

bool PipeWireScreenStream::pointerVisible() const
{
    return d->pointer.visible && d->pointer.shape.type != 0;
}

// The compositor places the pointer on its own picture: upright it lands
// where that spot of the picture does.
QPoint PipeWireScreenStream::pointerPositionPx() const
{
    return uprightPointPx(d->pointer.hotSpotPositionPx, d->size, d->transform) - d->pointer.shape.hotSpotPx;
}

const PointerShape &PipeWireScreenStream::pointerShape() const
{
    return d->pointer.shape;
}
