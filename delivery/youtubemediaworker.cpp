#include "delivery/youtubemediaworker.h"

#include "delivery/flvaudiotrack.h"
#include "delivery/parametersets.h"
#include "delivery/youtubeingest.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include <QDateTime>
#include <QMutexLocker>
#include <QTimer>

#include <cstring>
#include <optional>

namespace {

const QString kOverflowText = QStringLiteral("Video queue overflow; feed stopped to preserve synchronization");
const QString kKeyframeTimeoutText = QStringLiteral("Timed out waiting for an H264 keyframe");
const QString kNoParameterSetsText = QStringLiteral("Encoder keyframe has no H264 parameter sets");
const QString kOpenFailedText = QStringLiteral("Could not open YouTube H264/AAC output");
const QString kMicrophoneText = QStringLiteral("Microphone unavailable or unsupported; stop and choose an audio input");
const QString kLoopbackText = QStringLiteral("Desktop audio loopback unavailable; check the default output device");
const QString kAudioCaptureText = QStringLiteral("Audio capture failed or buffer exceeded its bound");
const QString kClockBehindText = QStringLiteral("Audio clock fell behind; feed stopped");
const QString kAudioWriteText = QStringLiteral("AAC encode or RTMPS audio write failed");
const QString kResolutionText = QStringLiteral("Encoder resolution changed; stop and restart the YouTube feed");
const QString kVideoAllocationText = QStringLiteral("Video allocation failed");
const QString kVideoWriteText = QStringLiteral("YouTube RTMPS video write failed");
const QString kSendingText = QStringLiteral("Sending H264 + AAC to YouTube; public go-live is separate");

constexpr AVRational kMillisecond{1, 1000};
constexpr int kStatsEveryPackets = 15;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

YouTubeMediaWorker::YouTubeMediaWorker(const QString &targetUrl, bool microphoneEnabled, bool desktopAudioEnabled,
                                       const QString &microphoneId)
    : m_targetUrl(targetUrl), m_microphoneId(microphoneId), m_microphoneEnabled(microphoneEnabled),
      m_desktopAudioEnabled(desktopAudioEnabled), m_audio(m_mix)
{
}

YouTubeMediaWorker::~YouTubeMediaWorker()
{
    close();
}

void YouTubeMediaWorker::init()
{
    m_tickTimer = new QTimer(this);
    m_tickTimer->setTimerType(Qt::PreciseTimer);
    m_tickTimer->setInterval(kTickMs);
    connect(m_tickTimer, &QTimer::timeout, this, &YouTubeMediaWorker::tick);
    m_tickTimer->start();
    m_startClock.start();
}

int YouTubeMediaWorker::shouldInterrupt(void *opaque)
{
    const auto *worker = static_cast<const YouTubeMediaWorker *>(opaque);
    if (worker->abortRequested.load())
        return 1;
    const qint64 deadline = worker->m_ioDeadlineMs.load();
    return deadline > 0 && nowMs() > deadline ? 1 : 0;
}

void YouTubeMediaWorker::fail(const QString &text)
{
    if (m_ended)
        return; // only the first failure of a feed is reported
    m_ended = true;
    // A stop cuts short the FFmpeg call the worker is in, which then fails:
    // that is the stop's doing, and the feed was stopped, not broken.
    if (statusCallback && !abortRequested.load())
        statusCallback(text, false);
    close();
}

void YouTubeMediaWorker::tick()
{
    if (abortRequested.load() || m_ended)
        return;
    if (overflowed.load())
        return fail(kOverflowText);
    if (!m_format && m_startClock.isValid() && m_startClock.elapsed() > kKeyframeWaitMs)
        return fail(kKeyframeTimeoutText);

    std::optional<QueuedPacket> packet;
    {
        QMutexLocker lock(&queueMutex);
        if (!queue.isEmpty()) {
            packet = queue.takeFirst();
            queuedBytes -= packet->annexB.size();
        }
    }

    if (!m_outputOpen) {
        if (!packet || !packet->keyframe)
            return; // nothing can be shown before a key frame
        // Audio time 0 is the moment the opening picture is taken, not the end
        // of the connect: the sound then lines up with the picture however
        // long the ingest takes to answer.
        m_mix.startClock();
        if (!openOutput(*packet))
            return fail(kOpenFailedText); // silent when openOutput already ended the feed
    }

    if (!m_audio.pull())
        return fail(kAudioCaptureText);
    const int frameSamples = m_audioFrame->nb_samples;
    const int due = m_mix.framesDue(frameSamples);
    if (due == PacedAudioMix::kFellBehind)
        return fail(kClockBehindText);
    for (int i = 0; i < due; ++i)
        if (!encodeAudioFrame())
            return fail(kAudioWriteText);

    if (packet)
        writeVideo(*packet);
}

bool YouTubeMediaWorker::openOutput(const QueuedPacket &key)
{
    const QByteArray parameterSets = extractParameterSets(key.annexB);
    if (parameterSets.isEmpty()) {
        fail(kNoParameterSetsText);
        return false;
    }

    const QByteArray url = m_targetUrl.toUtf8();
    AVFormatContext *raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "flv", url.constData()) < 0 || !raw)
        return false;
    m_format.reset(raw);
    m_format->interrupt_callback = {&YouTubeMediaWorker::shouldInterrupt, this};
    // Every packet leaves at once, as it would on any network output: a
    // stop raises the abort flag first, and whatever is still buffered then
    // is never written.
    m_format->flush_packets = 1;

    m_videoStream = avformat_new_stream(m_format.get(), nullptr);
    if (!m_videoStream)
        return false;
    m_videoStream->time_base = kMillisecond;
    AVCodecParameters *video = m_videoStream->codecpar;
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_H264;
    video->width = key.width;
    video->height = key.height;
    // FLV's decoder configuration is made from these Annex-B parameter sets.
    video->extradata = static_cast<uint8_t *>(av_mallocz(size_t(parameterSets.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!video->extradata)
        return false;
    std::memcpy(video->extradata, parameterSets.constData(), size_t(parameterSets.size()));
    video->extradata_size = int(parameterSets.size());
    m_videoWidth = key.width;
    m_videoHeight = key.height;

    if (!openAudioEncoder())
        return false;

    AVDictionary *options = nullptr;
    av_dict_set(&options, "rw_timeout", "3000000", 0);
    // FFmpeg's TLS accepts any certificate unless told otherwise; with
    // verification on and no CA file it checks the system's authorities and
    // the URL's host name.
    av_dict_set(&options, "tls_verify", "1", 0);
    if (const QString caFile = youtubeingest::caFileFor(m_targetUrl); !caFile.isEmpty())
        av_dict_set(&options, "ca_file", caFile.toUtf8().constData(), 0);
    m_ioDeadlineMs.store(nowMs() + kConnectDeadlineMs);
    const int opened =
        avio_open2(&m_format->pb, url.constData(), AVIO_FLAG_WRITE, &m_format->interrupt_callback, &options);
    av_dict_free(&options);
    if (opened < 0 || avformat_write_header(m_format.get(), nullptr) < 0) {
        m_ioDeadlineMs.store(0);
        return false;
    }
    m_outputOpen = true;
    m_ioDeadlineMs.store(0);
    m_basePtsMs = key.ptsMs;

    if (m_microphoneEnabled && !m_audio.openMicrophone(m_microphoneId, this)) {
        fail(kMicrophoneText);
        return false;
    }
    if (m_desktopAudioEnabled && !m_audio.openDesktop(abortRequested)) {
        fail(kLoopbackText);
        return false;
    }
    if (statusCallback)
        statusCallback(kSendingText, true);
    return true;
}

bool YouTubeMediaWorker::openAudioEncoder()
{
    m_packet.reset(av_packet_alloc());
    return m_packet && openFlvAacTrack(m_format.get(), kAacBitRate, m_aac, m_audioStream, m_audioFrame);
}

bool YouTubeMediaWorker::encodeAudioFrame()
{
    AVFrame *frame = m_audioFrame.get();
    if (av_frame_make_writable(frame) < 0)
        return false;
    frame->pts = m_mix.samplesMixed();
    const float peak = m_mix.mixInto(reinterpret_cast<float *>(frame->data[0]),
                                     reinterpret_cast<float *>(frame->data[1]), frame->nb_samples);
    if (avcodec_send_frame(m_aac.get(), frame) < 0)
        return false;
    AVPacket *packet = m_packet.get();
    for (;;) {
        const int received = avcodec_receive_packet(m_aac.get(), packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            break;
        if (received < 0)
            return false;
        // The encoder dates its packets back by its priming delay; the first
        // packet of the track starts at 0 like the picture.
        packet->pts += m_aac->initial_padding;
        packet->dts = packet->pts;
        packet->stream_index = m_audioStream->index;
        av_packet_rescale_ts(packet, m_aac->time_base, m_audioStream->time_base);
        if (!writeInterleaved(packet))
            return false;
    }
    m_audioPeak = peak;
    return true;
}

bool YouTubeMediaWorker::writeVideo(const QueuedPacket &queued)
{
    if (queued.width != m_videoWidth || queued.height != m_videoHeight) {
        fail(kResolutionText);
        return false;
    }
    AVPacket *packet = m_packet.get();
    av_packet_unref(packet);
    if (av_new_packet(packet, int(queued.annexB.size())) < 0) {
        fail(kVideoAllocationText);
        return false;
    }
    std::memcpy(packet->data, queued.annexB.constData(), size_t(queued.annexB.size()));
    // Times start at 0 with the opening key frame and always rise, even when
    // the encoder repeats one.
    m_lastPtsMs = std::max(m_lastPtsMs + 1, queued.ptsMs - m_basePtsMs);
    packet->pts = packet->dts = m_lastPtsMs;
    if (queued.keyframe)
        packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = m_videoStream->index;
    av_packet_rescale_ts(packet, kMillisecond, m_videoStream->time_base);
    if (!writeInterleaved(packet)) {
        fail(kVideoWriteText);
        return false;
    }
    ++m_packetsSent;
    m_bytesSent += queued.annexB.size();
    if (m_packetsSent % kStatsEveryPackets == 0 && statsCallback)
        statsCallback(m_packetsSent, m_bytesSent, m_audioPeak);
    return true;
}

bool YouTubeMediaWorker::writeInterleaved(AVPacket *packet)
{
    m_ioDeadlineMs.store(nowMs() + kWriteDeadlineMs);
    // The muxer takes the packet's contents and leaves it blank.
    const int written = av_interleaved_write_frame(m_format.get(), packet);
    m_ioDeadlineMs.store(0);
    av_packet_unref(packet);
    return written >= 0;
}

void YouTubeMediaWorker::close()
{
    // First: any FFmpeg call below, the trailer included, returns at once.
    abortRequested.store(true);
    if (m_tickTimer)
        m_tickTimer->stop();
    m_audio.close();
    if (m_format) {
        if (m_outputOpen && !m_ended)
            av_write_trailer(m_format.get());
        m_format.reset(); // closes the connection
    }
    m_videoStream = nullptr;
    m_audioStream = nullptr;
    m_outputOpen = false;
    m_aac.reset();
    m_audioFrame.reset();
    m_packet.reset();
}
