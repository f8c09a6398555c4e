#include "delivery/replaybuffer.h"

#include "capture/avhandles.h"
#include "core/logcategories.h"
#include "delivery/mediafilename.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

ReplayBuffer::ReplayBuffer(QObject *parent) : QObject(parent) {}

ReplayBuffer::~ReplayBuffer()
{
    // A clip being written is finished, not left half written.
    if (m_writer.joinable())
        m_writer.join();
}

void ReplayBuffer::setEncoder(StreamEncoder *encoder)
{
    if (m_encoder == encoder)
        return;
    if (m_encoder)
        disconnect(m_encoder, nullptr, this, nullptr);
    m_encoder = encoder;
    if (encoder)
        connect(encoder, &StreamEncoder::packetReady, this, &ReplayBuffer::append, Qt::QueuedConnection);
    emit encoderChanged();
}

void ReplayBuffer::setActive(bool on)
{
    if (m_active == on)
        return;
    m_active = on;
    if (!on)
        clear();
    emit activeChanged();
}

void ReplayBuffer::setMaxDurationSeconds(int seconds)
{
    seconds = std::clamp(seconds, 5, 300);
    if (m_maxDurationSeconds == seconds)
        return;
    m_maxDurationSeconds = seconds;
    emit maxDurationChanged();
}

int ReplayBuffer::bufferedSeconds() const
{
    QMutexLocker lock(&m_mutex);
    if (m_packets.size() < 2)
        return 0;
    return int(std::max<qint64>(0, (m_packets.back().ptsMs - m_packets.front().ptsMs) / 1000));
}

int ReplayBuffer::packetCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_packets.size());
}

double ReplayBuffer::megabytes() const
{
    QMutexLocker lock(&m_mutex);
    return double(m_bytes) / 1048576.0;
}

// Both are stored before either signal: whoever hears the state change
// reads the words that go with it.
void ReplayBuffer::setStatus(State state, const QString &text)
{
    const bool stateMoved = std::exchange(m_state, state) != state;
    const bool textMoved = m_status != text;
    if (textMoved) {
        qCInfo(lcReplay, "replay: %s", qPrintable(text));
        m_status = text;
    }
    if (stateMoved)
        emit stateChanged();
    if (textMoved)
        emit statusChanged();
}

void ReplayBuffer::append(const QByteArray &annexB, bool keyframe, qlonglong ptsMs)
{
    if (!m_active || annexB.isEmpty())
        return;
    size_t count;
    {
        QMutexLocker lock(&m_mutex);
        // Times restart at 0 with every live run: a packet that is not newer
        // than the newest begins a new window, since times of two runs cannot
        // share one clip and the old run's span would never trim.
        if (!m_packets.empty() && ptsMs <= m_packets.back().ptsMs) {
            m_packets.clear();
            m_bytes = 0;
            m_savedUpToMs = -1;
        }
        m_packets.push_back({annexB, keyframe, ptsMs});
        m_bytes += annexB.size();
        const qint64 newestMs = ptsMs;
        const qint64 windowMs = qint64(m_maxDurationSeconds) * 1000;
        while (m_packets.size() >= 2 && newestMs - m_packets.front().ptsMs > windowMs) {
            m_bytes -= m_packets.front().annexB.size();
            m_packets.pop_front();
        }
        count = m_packets.size();
    }
    if (count % 15 == 0)
        emit statsChanged();
}

void ReplayBuffer::clear()
{
    {
        QMutexLocker lock(&m_mutex);
        m_packets.clear();
        m_bytes = 0;
        m_savedUpToMs = -1;
    }
    emit statsChanged();
}

QString ReplayBuffer::save()
{
    return save(QString());
}

QString ReplayBuffer::save(const QString &targetPath)
{
    return save(targetPath, Span::Window);
}

QString ReplayBuffer::save(const QString &targetPath, Span span)
{
    if (m_writing) {
        qCInfo(lcReplay, "replay: a save was asked for while %s is being written; not taken",
               qPrintable(QFileInfo(m_writing->path).fileName()));
        return {};
    }
    std::deque<EncodedPacket> clip;
    {
        QMutexLocker lock(&m_mutex);
        if (m_packets.empty()) {
            lock.unlock();
            setStatus(State::Empty, QStringLiteral("Replay buffer empty"));
            return {};
        }
        // The same seconds again, once more for every time it is asked:
        // nothing a viewer would miss, and disk for whoever asks without end.
        if (m_savedUpToMs >= 0 && m_packets.back().ptsMs <= m_savedUpToMs) {
            lock.unlock();
            setStatus(State::NothingNew, QStringLiteral("Nothing new since the last replay"));
            return {};
        }
        auto from = m_packets.begin();
        if (span == Span::Unsaved && m_savedUpToMs >= 0)
            from =
                std::find_if(from, m_packets.end(), [this](const EncodedPacket &p) { return p.ptsMs > m_savedUpToMs; });
        const auto firstKey = std::find_if(from, m_packets.end(), [](const EncodedPacket &p) { return p.keyframe; });
        if (firstKey == m_packets.end()) {
            lock.unlock();
            if (from != m_packets.begin())
                setStatus(State::NothingNew, QStringLiteral("No key frame since the last replay"));
            else
                setStatus(State::NoKeyframe, QStringLiteral("No keyframe found in replay buffer"));
            return {};
        }
        clip.assign(firstKey, m_packets.end());
    }

    QString path = targetPath;
    bool claimed = false;
    if (path.isEmpty()) {
        const QString folder = videosFolderOr(QDir::currentPath());
        const QString stem =
            QStringLiteral("Tavrel-Replay-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        QString why;
        path = claimMediaFile(folder, stem, QStringLiteral(".mp4"), &why);
        if (path.isEmpty()) {
            qCWarning(lcReplay, "replay: cannot create a clip in %s: %s", qPrintable(folder), qPrintable(why));
            setStatus(State::SaveFailed, QStringLiteral("Could not open destination file: ") + why);
            return {};
        }
        claimed = true;
    }

    if (m_writer.joinable())
        m_writer.join(); // the last one has ended: its outcome is in
    m_writing = std::make_unique<Writing>();
    m_writing->path = path;
    m_writing->claimed = claimed;
    m_writing->spanSeconds = (clip.back().ptsMs - clip.front().ptsMs) / 1000;
    m_writing->savedUpToBeforeMs = m_savedUpToMs;
    // These seconds are taken: a save until more come is refused, also
    // while this one is written.
    m_savedUpToMs = clip.back().ptsMs;
    const QSize size = m_encoder ? m_encoder->outputSize() : QSize(1920, 1080);
    setStatus(State::Saving,
              QStringLiteral("Saving replay (%1s) to %2…").arg(m_writing->spanSeconds).arg(QFileInfo(path).fileName()));
    // The packets are shared with the window, never copied; the thread
    // touches nothing of this object but its own record, which lives until
    // the thread is joined (here or in the destructor). Its outcome is
    // posted back, and dropped with this object.
    Writing *writing = m_writing.get();
    m_writer = std::thread([this, writing, clip = std::move(clip), size] {
        writing->error = writeClip(writing->path, clip, size);
        QMetaObject::invokeMethod(this, &ReplayBuffer::finishSave, Qt::QueuedConnection);
    });
    return path;
}

void ReplayBuffer::finishSave()
{
    if (!m_writing)
        return;
    if (m_writer.joinable())
        m_writer.join();
    const std::unique_ptr<Writing> done = std::move(m_writing);
    if (!done->error.isEmpty()) {
        qCWarning(lcReplay, "replay: %s: %s", qPrintable(done->path), qPrintable(done->error));
        if (done->claimed)
            releaseUnusedMediaFile(done->path);
        // Those seconds were not saved after all: they may be asked for again.
        if (m_savedUpToMs >= 0)
            m_savedUpToMs = done->savedUpToBeforeMs;
        setStatus(State::SaveFailed, done->error);
        return;
    }
    m_lastSavedFile = done->path;
    setStatus(State::Saved,
              QStringLiteral("Saved replay (%1s) to %2").arg(done->spanSeconds).arg(QFileInfo(done->path).fileName()));
    emit lastSavedChanged();
    emit replaySaved(done->path);
}

QString ReplayBuffer::writeClip(const QString &path, const std::deque<EncodedPacket> &packets, QSize size)
{
    const QByteArray nativePath = QDir::toNativeSeparators(path).toUtf8();
    AVFormatContext *raw = nullptr;
    if (const int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", nativePath.constData()); rc < 0 || !raw)
        return QStringLiteral("Could not allocate MP4 muxer: ") + ffmpegErrorText(rc < 0 ? rc : AVERROR(ENOMEM));
    av::FormatCtxPtr muxer(raw); // closes the file and frees on every way out

    AVStream *stream = avformat_new_stream(muxer.get(), nullptr);
    if (!stream)
        return QStringLiteral("Could not allocate video stream: ") + ffmpegErrorText(AVERROR(ENOMEM));
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->codecpar->width = size.width() < 1 ? 1920 : size.width();
    stream->codecpar->height = size.height() < 1 ? 1080 : size.height();
    stream->time_base = {1, 1000};
    // No extradata: the MP4 muxer builds the decoder configuration from the
    // parameter sets in the first packet, a key frame.

    if (!(muxer->oformat->flags & AVFMT_NOFILE)) {
        if (const int rc = avio_open(&muxer->pb, nativePath.constData(), AVIO_FLAG_WRITE); rc < 0)
            return QStringLiteral("Could not open destination file: ") + ffmpegErrorText(rc);
    }
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "movflags", "faststart", 0); // the index goes to the front of the file
    const int headerRc = avformat_write_header(muxer.get(), &opts);
    av_dict_free(&opts);
    if (headerRc < 0)
        return QStringLiteral("Could not write MP4 header: ") + ffmpegErrorText(headerRc);

    av::PacketPtr packet(av_packet_alloc());
    if (!packet)
        return QStringLiteral("Could not write replay: ") + ffmpegErrorText(AVERROR(ENOMEM));
    const qint64 firstMs = packets.front().ptsMs;
    const AVRational ms{1, 1000};
    for (size_t i = 0; i < packets.size(); ++i) {
        const EncodedPacket &p = packets[i];
        const qint64 ptsMs = std::max<qint64>(0, p.ptsMs - firstMs);
        // Each sample lasts until the next; the last one as long as the one before.
        qint64 durationMs = 33;
        if (i + 1 < packets.size())
            durationMs = packets[i + 1].ptsMs - p.ptsMs;
        else if (i > 0)
            durationMs = p.ptsMs - packets[i - 1].ptsMs;
        av_packet_unref(packet.get());
        // Not reference counted: the muxer copies what it keeps.
        packet->data = reinterpret_cast<uint8_t *>(const_cast<char *>(p.annexB.constData()));
        packet->size = int(p.annexB.size());
        packet->flags = p.keyframe ? AV_PKT_FLAG_KEY : 0;
        packet->stream_index = stream->index;
        packet->pts = packet->dts = av_rescale_q(ptsMs, ms, stream->time_base);
        packet->duration = av_rescale_q(std::max<qint64>(1, durationMs), ms, stream->time_base);
        if (const int rc = av_interleaved_write_frame(muxer.get(), packet.get()); rc < 0)
            return QStringLiteral("Could not write replay: ") + ffmpegErrorText(rc);
    }
    if (const int rc = av_write_trailer(muxer.get()); rc < 0)
        return QStringLiteral("Could not finish replay: ") + ffmpegErrorText(rc);
    if (muxer->pb && !(muxer->oformat->flags & AVFMT_NOFILE)) {
        // Buffered bytes reach the disk only now; a full disk shows up here.
        if (const int rc = avio_closep(&muxer->pb); rc < 0)
            return QStringLiteral("Could not finish replay: ") + ffmpegErrorText(rc);
    }
    return {};
}
