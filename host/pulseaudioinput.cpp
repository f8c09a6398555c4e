/*
 * Records one PulseAudio source as native-endian 32-bit float through libpulse's threaded main
 * loop. Private owns the loop, context and stream. The callbacks store results and call notify,
 * while waitUntil checks a condition under the loop lock between condition-variable waits of at
 * most 100 ms. Calls go in order: connect, then selectSource, which queries the server defaults
 * and sources into a Snapshot, then startRecording, then waitForPacket and readPacket in a loop.
 * devices runs connect and query on a throwaway Private. Failures other than a stop record a Step
 * and a libpulse error code.
 */
#include "host/pulseaudioinput.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

// libpulse's asynchronous API: https://freedesktop.org/software/pulseaudio/doxygen/async.html
// and its threaded main loop: https://freedesktop.org/software/pulseaudio/doxygen/threaded_mainloop.html
// Callbacks run on the main loop's thread with its lock held. Instead of
// pa_threaded_mainloop_wait, which has no time limit, they wake a condition
// variable of ours that the caller waits on in slices.

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kStepTimeoutMs = 5000;    // connection, queries, stream set-up
constexpr int kListingTimeoutMs = 3000; // devices(), on the caller's (GUI) thread
constexpr int kWaitSliceMs = 100;       // how often a wait looks at its stop flag
// At 48000 Hz stereo float, pa_usec_to_bytes turns 20 ms into 960 frames of 8 bytes each, a
// 7680-byte fragment.
constexpr int kFragmentUs = 20000;      // 20 ms packets

// Deleter for OperationPtr; finish resets the pointer with the loop lock held.
struct OperationUnref
{
    void operator()(pa_operation *op) const { pa_operation_unref(op); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

struct SourceEntry
{
    QString name;
    QString description;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    // Set when the server lists the source as the monitor of a sink.
    bool isMonitor = false;
};

// What the server says about its defaults and sources at one moment.
struct Snapshot
{
    QString defaultSinkMonitor;
    QString defaultSource;
    QList<SourceEntry> sources;

    // An empty name never matches, so an unset default gives nullptr.
    const SourceEntry *find(const QString &name) const
    {
        for (const SourceEntry &s : sources)
            if (!name.isEmpty() && s.name == name)
                return &s;
        return nullptr;
    }
    // The default of a role, see the class comment.
    const SourceEntry *defaultFor(bool microphone) const
    {
        // System audio has no fallback: without a monitor of the default sink there is no default.
        if (!microphone)
            return find(defaultSinkMonitor);
        if (const SourceEntry *s = find(defaultSource); s && !s->isMonitor)
            return s;
        // The first non-monitor in the server's listing order.
        for (const SourceEntry &s : sources)
            if (!s.isMonitor)
                return &s;
        return nullptr;
    }
};

// Gives -1 when the layout has no such position.
int channelIndex(const pa_channel_map &map, pa_channel_position_t position)
{
    for (int i = 0; i < map.channels; ++i)
        if (map.map[i] == position)
            return i;
    return -1;
}

// For waits that end only by their condition or their timeout (devices, waitForPacket).
const std::atomic<bool> g_neverStop{false};
} // namespace

struct PulseAudioInput::Private
{
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;

    std::mutex wakeMutex;
    std::condition_variable wake;
    // Set under wakeMutex by notify, so a notify that arrives between the condition check and the
    // wait still ends that wait at once; cleared after each wait.
    bool woken = false;

    Snapshot snapshot; // filled by the query callbacks, read after they finished
    // Kept only to look up its monitor during query.
    QString defaultSink;
    // A copy of the chosen entry; selectSource may replace its channel map.
    SourceEntry source;
    // Bytes per float frame, 4 times the channel count; readPacket divides by it.
    int frameBytes = 0;
    int leftIndex = 0;
    // These defaults hold until selectSource sets the indexes.
    int rightIndex = 1;

    Step failed = Step::None;
    // The libpulse error number behind `failed`; failureReason turns it into text.
    quint32 code = 0;

    // Stops the loop thread before the members its callbacks touch are destroyed.
    ~Private() { teardown(); }

    // Called on the main loop's thread.
    void notify()
    {
        {
            std::lock_guard lock(wakeMutex);
            woken = true;
        }
        // Runs inside libpulse callbacks with the loop lock held; wakeMutex is a separate lock, so
        // the waiting thread never needs the loop lock to sleep.
        wake.notify_all();
    }

    // Returns false so that callers can end with `return fail(...)`.
    bool fail(Step step, int paError)
    {
        failed = step;
        code = quint32(paError);
        return false;
    }
    int contextError()
    {
        pa_threaded_mainloop_lock(loop);
        const int e = pa_context_errno(context);
        pa_threaded_mainloop_unlock(loop);
        // A failure with no context error still records a non-zero code.
        return e ? e : PA_ERR_UNKNOWN;
    }

    // Waits until `done` (evaluated under the main loop lock) holds. Returns
    // false on timeout or stop; `timedOut` tells which.
    template <typename Done>
    bool waitUntil(Done done, int timeoutMs, const std::atomic<bool> &stop, bool *timedOut = nullptr)
    {
        // Example: with a 5000 ms timeout the condition is checked at least every 100 ms, so a set
        // stop flag ends the wait within about 100 ms even when no callback fires.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pa_threaded_mainloop_lock(loop);
            const bool ok = done();
            pa_threaded_mainloop_unlock(loop);
            if (ok)
                return true;
            const auto now = Clock::now();
            if (stop.load() || now >= deadline) {
                if (timedOut)
                    *timedOut = !stop.load();
                return false;
            }
            // The last slice shrinks to the time left, so the wait does not run past the deadline.
            const auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(kWaitSliceMs));
            std::unique_lock lock(wakeMutex);
            wake.wait_for(lock, slice, [this] { return woken; });
            woken = false;
        }
    }

    // Runs one introspection operation to its end. On timeout or stop the
    // operation is cancelled, so its callback can no longer touch us.
    bool finish(pa_operation *raw, int timeoutMs, const std::atomic<bool> &stop)
    {
        OperationPtr op(raw);
        // A null operation means the request could not be issued, so there is nothing to wait for.
        if (!op)
            return false;
        const bool done =
            waitUntil([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; }, timeoutMs, stop);
        pa_threaded_mainloop_lock(loop);
        // Cancelled only when unfinished; a finished operation just has its reference dropped.
        if (!done)
            pa_operation_cancel(op.get());
        op.reset(); // like every libpulse call here, with the main loop's lock held
        pa_threaded_mainloop_unlock(loop);
        return done;
    }

    bool connect(int timeoutMs, const std::atomic<bool> &stop)
    {
        loop = pa_threaded_mainloop_new();
        if (!loop)
            return fail(Step::Connect, PA_ERR_INTERNAL);
        // No lock is taken yet because the loop thread does not run until
        // pa_threaded_mainloop_start below.
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "TavrelStream");
        if (!context)
            return fail(Step::Connect, PA_ERR_INTERNAL);
        pa_context_set_state_callback(
            context, [](pa_context *, void *self) { static_cast<Private *>(self)->notify(); }, this);
        // Never spawn a sound server of our own: the user's session owns it.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(Step::Connect, pa_context_errno(context));
        if (pa_threaded_mainloop_start(loop) < 0)
            return fail(Step::Connect, PA_ERR_INTERNAL);
        bool timedOut = false;
        const bool ready = waitUntil(
            [&] {
                const pa_context_state_t s = pa_context_get_state(context);
                // A failed or terminated state also ends the wait; the check under the lock below
                // tells which one it was.
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            },
            timeoutMs, stop, &timedOut);
        // On failure, the loop and context stay in place for teardown to free.
        if (!ready)
            return timedOut ? fail(Step::Connect, PA_ERR_TIMEOUT) : false;
        pa_threaded_mainloop_lock(loop);
        const bool connected = pa_context_get_state(context) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop);
        return connected ? true : fail(Step::Connect, contextError());
    }

    bool query(int timeoutMs, const std::atomic<bool> &stop)
    {
        // Cleared so that results from an earlier query never carry into this one.
        snapshot = {};
        defaultSink.clear();
        pa_threaded_mainloop_lock(loop);
        // Three operations run one after another: the server defaults, then the monitor name of
        // the default sink, then the source list. Each callback writes into this Private, and once
        // finish returns no callback can do so any more.
        pa_operation *info = pa_context_get_server_info(
            context,
            [](pa_context *, const pa_server_info *i, void *self) {
                auto *p = static_cast<Private *>(self);
                if (i) {
                    p->defaultSink = QString::fromUtf8(i->default_sink_name);
                    p->snapshot.defaultSource = QString::fromUtf8(i->default_source_name);
                }
                p->notify();
            },
            this);
        pa_threaded_mainloop_unlock(loop);
        if (!finish(info, timeoutMs, stop))
            return false;

        // Without a default sink the monitor name stays empty, and system audio has no default.
        if (!defaultSink.isEmpty()) {
            const QByteArray sink = defaultSink.toUtf8();
            pa_threaded_mainloop_lock(loop);
            pa_operation *sinkInfo = pa_context_get_sink_info_by_name(
                context, sink.constData(),
                [](pa_context *, const pa_sink_info *i, int eol, void *self) {
                    auto *p = static_cast<Private *>(self);
                    if (!eol && i)
                        p->snapshot.defaultSinkMonitor = QString::fromUtf8(i->monitor_source_name);
                    // List callbacks run once per entry and once more with a non-zero eol, also
                    // when the listing fails; only that last call wakes the wait.
                    if (eol)
                        p->notify();
                },
                this);
            pa_threaded_mainloop_unlock(loop);
            if (!finish(sinkInfo, timeoutMs, stop))
                return false;
        }

        pa_threaded_mainloop_lock(loop);
        pa_operation *list = pa_context_get_source_info_list(
            context,
            [](pa_context *, const pa_source_info *i, int eol, void *self) {
                auto *p = static_cast<Private *>(self);
                if (!eol && i) {
                    SourceEntry e;
                    e.name = QString::fromUtf8(i->name);
                    e.description = QString::fromUtf8(i->description);
                    e.sampleFormat = i->sample_spec;
                    e.map = i->channel_map;
                    e.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
                    p->snapshot.sources.append(e);
                }
                if (eol)
                    p->notify();
            },
            this);
        pa_threaded_mainloop_unlock(loop);
        return finish(list, timeoutMs, stop);
    }

    void teardown()
    {
        // A second call does nothing, because each pointer is nulled once it is freed.
        if (loop) {
            pa_threaded_mainloop_lock(loop);
            if (stream) {
                // The callbacks are cleared first, so no notify reaches this Private while it is
                // torn down.
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
                stream = nullptr;
            }
            if (context) {
                pa_context_set_state_callback(context, nullptr, nullptr);
                pa_context_disconnect(context);
                pa_context_unref(context);
                context = nullptr;
            }
            // The lock is released before pa_threaded_mainloop_stop, which waits for the loop
            // thread to end.
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
    }
};

PulseAudioInput::PulseAudioInput() : d(std::make_unique<Private>()) {}

PulseAudioInput::~PulseAudioInput() = default;

QList<AudioInputDevice> PulseAudioInput::devices(bool microphone)
{
    // A throwaway connection on the caller's thread, torn down by ~Private on return, with each
    // step bounded by kListingTimeoutMs.
    Private p;
    if (!p.connect(kListingTimeoutMs, g_neverStop) || !p.query(kListingTimeoutMs, g_neverStop))
        return {};
    const SourceEntry *fallback = p.snapshot.defaultFor(microphone);
    QList<AudioInputDevice> list;
    for (const SourceEntry &s : std::as_const(p.snapshot.sources)) {
        // A microphone listing skips monitors; a system-audio listing skips everything else.
        if (s.isMonitor == microphone)
            continue;
        // isDefault marks the entry that defaultFor picks for the role.
        list.append({s.name, s.description.isEmpty() ? s.name : s.description, fallback && fallback->name == s.name});
    }
    return list;
}

bool PulseAudioInput::connect(const std::atomic<bool> &stop)
{
    return d->connect(kStepTimeoutMs, stop);
}

bool PulseAudioInput::selectSource(const QString &deviceId, bool microphone, const std::atomic<bool> &stop)
{
    // connect must have succeeded first.
    if (!d->context)
        return d->fail(Step::Connect, PA_ERR_BADSTATE);
    // Unless stop was set, a failed query is recorded as SourceInfo with PA_ERR_TIMEOUT.
    if (!d->query(kStepTimeoutMs, stop))
        return stop.load() ? false : d->fail(Step::SourceInfo, PA_ERR_TIMEOUT);
    const SourceEntry *chosen = d->snapshot.find(deviceId);
    if (!chosen)
        chosen = d->snapshot.defaultFor(microphone);
    if (!chosen)
        return d->fail(Step::DefaultSource, PA_ERR_NOENTITY);
    d->source = *chosen;
    if (!pa_sample_spec_valid(&d->source.sampleFormat))
        return d->fail(Step::Format, PA_ERR_INVALID);
    // An invalid map, or one whose channel count differs from the sample format, is replaced by
    // libpulse's default map for that count, which channelIndex then searches.
    if (!pa_channel_map_valid(&d->source.map) || d->source.map.channels != d->source.sampleFormat.channels)
        pa_channel_map_init_extend(&d->source.map, d->source.sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);

    // Folding to stereo takes front left and right wherever the layout puts
    // them (PulseAudio's own 6-channel order has them at 0 and 3); a layout
    // without them gives its first two channels.
    const int channels = d->source.sampleFormat.channels;
    d->leftIndex = channelIndex(d->source.map, PA_CHANNEL_POSITION_FRONT_LEFT);
    d->rightIndex = channelIndex(d->source.map, PA_CHANNEL_POSITION_FRONT_RIGHT);
    if (channels == 1) {
        d->leftIndex = d->rightIndex = 0;
    } else if (d->leftIndex < 0 || d->rightIndex < 0) {
        // Example: a 4-channel layout that names no front left or right gives indexes 0 and 1.
        d->leftIndex = 0;
        d->rightIndex = 1;
    }
    return true;
}

bool PulseAudioInput::startRecording(const std::atomic<bool> &stop)
{
    // Needs connect and a successful selectSource first.
    if (!d->context || d->source.name.isEmpty())
        return d->fail(Step::Stream, PA_ERR_BADSTATE);
    pa_sample_spec wanted = d->source.sampleFormat;
    // The rate and channel count stay the source's own and only the sample format becomes float,
    // so frameBytes is 8 for stereo.
    wanted.format = PA_SAMPLE_FLOAT32NE;
    d->frameBytes = int(pa_frame_size(&wanted));

    pa_threaded_mainloop_lock(d->loop);
    d->stream = pa_stream_new(d->context, "Capture", &wanted, &d->source.map);
    if (!d->stream) {
        const int e = pa_context_errno(d->context);
        pa_threaded_mainloop_unlock(d->loop);
        return d->fail(e == PA_ERR_NOTSUPPORTED ? Step::Unsupported : Step::Stream, e);
    }
    // Both callbacks only wake waits: state changes end the wait in startRecording, and new data
    // ends the one in waitForPacket.
    pa_stream_set_state_callback(
        d->stream, [](pa_stream *, void *self) { static_cast<Private *>(self)->notify(); }, d.get());
    pa_stream_set_read_callback(
        d->stream, [](pa_stream *, size_t, void *self) { static_cast<Private *>(self)->notify(); }, d.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr); // (uint32_t)-1: the server's choice
    // Only the fragment size is set; ADJUST_LATENCY lets the server size its latency to it.
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentUs, &wanted));
    const QByteArray device = d->source.name.toUtf8();
    // DONT_MOVE: if the source goes away the stream ends instead of silently
    // recording some other source (a microphone as "system audio", say).
    const int rc = pa_stream_connect_record(d->stream, device.constData(), &attr,
                                            pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
    // Read before unlocking, while the context still holds this error.
    const int connectError = rc < 0 ? pa_context_errno(d->context) : 0;
    pa_threaded_mainloop_unlock(d->loop);
    if (rc < 0)
        return d->fail(connectError == PA_ERR_NOTSUPPORTED ? Step::Unsupported : Step::Record, connectError);

    bool timedOut = false;
    const bool settled = d->waitUntil(
        [&] {
            const pa_stream_state_t s = pa_stream_get_state(d->stream);
            // As in connect, failed states also end the wait and are told apart below.
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kStepTimeoutMs, stop, &timedOut);
    // A stream that was made stays in d->stream for teardown.
    if (!settled)
        return timedOut ? d->fail(Step::Start, PA_ERR_TIMEOUT) : false;

    pa_threaded_mainloop_lock(d->loop);
    const bool ready = pa_stream_get_state(d->stream) == PA_STREAM_READY;
    const pa_sample_spec *got = ready ? pa_stream_get_sample_spec(d->stream) : nullptr;
    // The server's final sample spec is checked: recording goes on only with float in the
    // requested channel count, which the copy in readPacket assumes.
    const bool isFloat = got && got->format == PA_SAMPLE_FLOAT32NE && got->channels == wanted.channels;
    const int e = pa_context_errno(d->context);
    pa_threaded_mainloop_unlock(d->loop);
    if (!ready)
        return d->fail(e == PA_ERR_NOTSUPPORTED ? Step::Unsupported : Step::Record, e ? e : PA_ERR_UNKNOWN);
    if (!isFloat)
        return d->fail(Step::Unsupported, PA_ERR_NOTSUPPORTED);
    return true;
}

QString PulseAudioInput::sourceName() const
{
    return d->source.name;
}

QString PulseAudioInput::sourceDescription() const
{
    return d->source.description;
}

int PulseAudioInput::sampleRate() const
{
    // The source's own rate, which startRecording keeps for the stream.
    return int(d->source.sampleFormat.rate);
}

int PulseAudioInput::channels() const
{
    return d->source.sampleFormat.channels;
}

int PulseAudioInput::frontLeftIndex() const
{
    return d->leftIndex;
}

int PulseAudioInput::frontRightIndex() const
{
    return d->rightIndex;
}

// Ends on data, on the stream leaving READY (so readPacket can report Lost), or on timeout; the
// caller finds out which by calling readPacket.
void PulseAudioInput::waitForPacket(int timeoutMs)
{
    if (!d->stream)
        return;
    d->waitUntil(
        [&] { return pa_stream_get_state(d->stream) != PA_STREAM_READY || pa_stream_readable_size(d->stream) > 0; },
        timeoutMs, g_neverStop);
}

PulseAudioInput::Packet PulseAudioInput::readPacket(std::vector<float> &samples, int &frames)
{
    // None and Failed report zero frames, while Hole reports the length of the gap.
    frames = 0;
    if (!d->stream)
        return Packet::None;
    pa_threaded_mainloop_lock(d->loop);
    if (pa_stream_get_state(d->stream) != PA_STREAM_READY || pa_context_get_state(d->context) != PA_CONTEXT_READY) {
        const int e = pa_context_errno(d->context);
        pa_threaded_mainloop_unlock(d->loop);
        // A dead stream with no context error is recorded as PA_ERR_KILLED.
        d->fail(Step::Lost, e ? e : PA_ERR_KILLED);
        return Packet::Failed;
    }
    const void *data = nullptr;
    size_t bytes = 0;
    // A failed peek records nothing and is reported the same as no packet.
    if (pa_stream_peek(d->stream, &data, &bytes) < 0) {
        pa_threaded_mainloop_unlock(d->loop);
        return Packet::None;
    }
    // Nothing is queued, so there is nothing to drop.
    if (bytes == 0) {
        pa_threaded_mainloop_unlock(d->loop);
        return Packet::None;
    }
    // Example: 7680 bytes at 8 bytes per stereo frame make 960 frames, which are copied as 1920
    // floats.
    frames = int(bytes / size_t(d->frameBytes));
    Packet result = Packet::Hole;
    if (data) {
        const size_t count = size_t(frames) * d->source.sampleFormat.channels;
        samples.resize(count);
        // Copied under the lock, because the peeked data is valid only until pa_stream_drop.
        std::memcpy(samples.data(), data, count * sizeof(float));
        result = Packet::Data;
    }
    // Holes are dropped too, so the gap is consumed.
    pa_stream_drop(d->stream);
    pa_threaded_mainloop_unlock(d->loop);
    return result;
}

PulseAudioInput::Step PulseAudioInput::failedStep() const
{
    return d->failed;
}

QString PulseAudioInput::failureReason() const
{
    // A code that libpulse has no text for falls back to its number.
    const char *text = pa_strerror(int(d->code));
    return text ? QString::fromUtf8(text) : QStringLiteral("error %1").arg(d->code);
}
