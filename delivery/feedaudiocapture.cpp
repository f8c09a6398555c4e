/*
 * Gathers the feed's sound from two optional sources: a Qt microphone read as raw bytes and the
 * PulseAudio desktop monitor read as float packets. Each source has its own AudioPacketConverter
 * that turns its samples into stereo 48 kHz, and pull() pushes the result into the shared
 * PacedAudioMix, tagged by source. A source is used only after its open call succeeded; a missing
 * source counts as success in pull(). close(), also run by the destructor, drops both sources and
 * the microphone's leftover bytes.
 */
#include "delivery/feedaudiocapture.h"

#include "capture/audiopacketconverter.h"
#include "host/pulseaudioinput.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// bytesForDuration turns this into bytes for the chosen format: at 48000 Hz stereo float (8 bytes
// per frame) that is 4800 frames, 38400 bytes.
constexpr qint64 kMicBufferUs = 100000; // the source's own buffer: 100 ms
// A read that fills a whole chunk means more may be waiting, so pullMicrophone reads again.
constexpr qsizetype kMicReadChunkBytes = 16384;

// One sample of any format Qt Multimedia delivers, as float in -1..1.
float sampleAt(const char *p, QAudioFormat::SampleFormat format)
{
    // memcpy reads each sample without assuming alignment; integer formats are divided by their
    // magnitude, so Int16 -32768 gives -1.0, and UInt8 is centred on 128. Unknown formats give
    // silence.
    switch (format) {
    case QAudioFormat::Float: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case QAudioFormat::Int16: {
        qint16 v;
        std::memcpy(&v, p, sizeof v);
        return float(v) / 32768.0f;
    }
    case QAudioFormat::Int32: {
        qint32 v;
        std::memcpy(&v, p, sizeof v);
        return float(double(v) / 2147483648.0);
    }
    case QAudioFormat::UInt8:
        return (float(uchar(*p)) - 128.0f) / 128.0f;
    case QAudioFormat::Unknown:
    case QAudioFormat::NSampleFormats:
        break;
    }
    return 0.0f;
}

} // namespace

FeedAudioCapture::FeedAudioCapture(PacedAudioMix &mix) : m_mix(mix) {}

FeedAudioCapture::~FeedAudioCapture()
{
    close();
}

QString FeedAudioCapture::microphoneId(const QAudioDevice &device)
{
    return QString::fromLatin1(device.id().toBase64());
}

bool FeedAudioCapture::openMicrophone(const QString &id, QObject *parent)
{
    QAudioDevice device;
    if (id.isEmpty()) {
        device = QMediaDevices::defaultAudioInput();
    } else {
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        // Matches by the same Base64 form that microphoneId() offers, so an id saved from the list
        // finds its device again.
        const auto match =
            std::find_if(inputs.begin(), inputs.end(), [&](const QAudioDevice &d) { return microphoneId(d) == id; });
        if (match == inputs.end())
            return false;
        device = *match;
    }
    if (device.isNull())
        return false;

    QAudioFormat format;
    format.setSampleFormat(QAudioFormat::Float);
    format.setChannelCount(2);
    format.setSampleRate(PacedAudioMix::kSampleRate);
    // Any other format is accepted, since sampleAt reads every sample format and the converter
    // takes the device's own rate and channel count.
    if (!device.isFormatSupported(format))
        format = device.preferredFormat();
    if (format.sampleRate() <= 0 || format.channelCount() <= 0 || format.bytesPerFrame() <= 0)
        return false;
    const int channels = format.channelCount();
    // Front-right is channel 1 when there are two or more channels, else channel 0 for both sides.
    auto converter = std::make_unique<AudioPacketConverter>(format.sampleRate(), channels, 0, channels > 1 ? 1 : 0);
    if (!converter->canConvert())
        return false;

    m_micFormat = format;
    m_micConverter = std::move(converter);
    m_micSource = new QAudioSource(device, format, parent);
    // The buffer size is set before start(), which hands back the device that pull reads from.
    m_micSource->setBufferSize(format.bytesForDuration(kMicBufferUs));
    m_micDevice = m_micSource->start();
    m_pendingMicBytes.reserve(kMicReadChunkBytes * 4);
    return m_micDevice != nullptr;
}

bool FeedAudioCapture::openDesktop(const std::atomic<bool> &stop)
{
    auto input = std::make_unique<PulseAudioInput>();
    // An empty id with the system-audio role: the default sink's monitor.
    if (!input->connect(stop) || !input->selectSource(QString(), false, stop) || !input->startRecording(stop))
        return false;
    auto converter = std::make_unique<AudioPacketConverter>(input->sampleRate(), input->channels(),
                                                            input->frontLeftIndex(), input->frontRightIndex());
    if (!converter->canConvert())
        return false;
    m_desktop = std::move(input);
    m_desktopConverter = std::move(converter);
    return true;
}

bool FeedAudioCapture::pull()
{
    // The desktop is not pulled in a call where the microphone already failed.
    return pullMicrophone() && pullDesktop();
}

bool FeedAudioCapture::pullMicrophone()
{
    if (!m_micSource)
        return true;
    if (m_micDevice) {
        // Read in chunks into the kept buffer: its capacity is reused, so a
        // steady stream allocates nothing.
        for (;;) {
            const qsizetype old = m_pendingMicBytes.size();
            // Grows by a chunk, reads into the new tail, then trims to what was read; a negative
            // read adds nothing.
            m_pendingMicBytes.resize(old + kMicReadChunkBytes);
            const qint64 got = m_micDevice->read(m_pendingMicBytes.data() + old, kMicReadChunkBytes);
            m_pendingMicBytes.resize(old + std::max<qint64>(got, 0));
            if (got < kMicReadChunkBytes)
                break;
        }
        const int bytesPerFrame = m_micFormat.bytesPerFrame();
        const int bytesPerSample = m_micFormat.bytesPerSample();
        const int channels = m_micFormat.channelCount();
        // Only whole frames are converted: with 8-byte frames and 16390 bytes pending, 2048 frames
        // go out and 6 bytes wait for the next pull.
        const int frames = int(m_pendingMicBytes.size() / bytesPerFrame);
        if (frames > 0) {
            std::vector<float> &packet = m_micConverter->packet();
            packet.resize(size_t(frames) * size_t(channels));
            const char *in = m_pendingMicBytes.constData();
            const QAudioFormat::SampleFormat format = m_micFormat.sampleFormat();
            // Samples are interleaved, one every bytesPerSample bytes, so the packet holds frames
            // times channels values.
            for (size_t i = 0; i < packet.size(); ++i)
                packet[i] = sampleAt(in + i * size_t(bytesPerSample), format);
            const float *stereo = nullptr;
            if (const int out = m_micConverter->toStereo48k(frames, &stereo); out > 0)
                m_mix.push(PacedAudioMix::Source::Microphone, stereo, out);
            m_pendingMicBytes.remove(0, qsizetype(frames) * bytesPerFrame);
        }
    }
    // A microphone that has stopped with an error makes pull() report failure.
    return m_micSource->error() == QAudio::NoError;
}

bool FeedAudioCapture::pullDesktop()
{
    if (!m_desktop)
        return true;
    std::vector<float> &packet = m_desktopConverter->packet();
    for (;;) {
        int frames = 0;
        // Reads until the input has no packet ready, so each pull empties what arrived.
        switch (m_desktop->readPacket(packet, frames)) {
        case PulseAudioInput::Packet::None:
            return true;
        case PulseAudioInput::Packet::Failed:
            return false;
        case PulseAudioInput::Packet::Hole:
            continue; // left to the mix's clock: silence
        case PulseAudioInput::Packet::Data:
            break;
        }
        const float *stereo = nullptr;
        if (const int out = m_desktopConverter->toStereo48k(frames, &stereo); out > 0)
            m_mix.push(PacedAudioMix::Source::Desktop, stereo, out);
    }
}

void FeedAudioCapture::close()
{
    // Qt's PulseAudio source runs the thread's pending events while it is
    // destroyed, and one of them may close this capture again (a stop queued
    // to the media worker): the source is let go of before it is deleted.
    m_micDevice = nullptr;
    if (QAudioSource *source = std::exchange(m_micSource, nullptr)) {
        source->stop();
        delete source;
    }
    // A partial frame left from this source must not be read as the start of the next one's data.
    m_pendingMicBytes.clear();
    m_micConverter.reset();
    m_desktop.reset();
    m_desktopConverter.reset();
}
