// The viewers' AAC: its configuration message, its packets, and the whole
// road from two real captures through the mix to a decoder (ffmpeg).
#include "capture/audiocapture.h"
#include "delivery/vieweraacencoder.h"
#include "delivery/vieweraudiomixer.h"

#include "../pulsetestkit.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>

using namespace pulsetest;

namespace {
// What FFmpeg's AAC encoder itself announces for the viewers' settings.
QByteArray referenceExtradata()
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    auto free = qScopeGuard([&] { avcodec_free_context(&ctx); });
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = 160000;
    ctx->time_base = AVRational{1, 48000};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(ctx->extradata), ctx->extradata_size);
}

std::vector<float> stereoSine(int frames, double hz, float amplitude)
{
    std::vector<float> out(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i)
        out[size_t(2 * i)] = out[size_t(2 * i + 1)] = amplitude * float(std::sin(2 * M_PI * hz * i / 48000.0));
    return out;
}

// A Matroska file that carries the packets with `asc` as the decoder
// configuration, the way a browser's decoder is configured from the message.
QString writeMatroska(const QString &path, const QByteArray &asc, const QList<AacPacket> &packets)
{
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "matroska", QFile::encodeName(path).constData()) < 0)
        return QStringLiteral("no muxer");
    AVPacket *pkt = av_packet_alloc();
    auto cleanup = qScopeGuard([&] {
        av_packet_free(&pkt);
        if (oc->pb)
            avio_closep(&oc->pb);
        avformat_free_context(oc);
    });
    AVStream *stream = avformat_new_stream(oc, nullptr);
    stream->time_base = AVRational{1, 48000};
    AVCodecParameters *par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = 48000;
    par->frame_size = 1024;
    av_channel_layout_default(&par->ch_layout, 2);
    par->extradata = static_cast<uint8_t *>(av_mallocz(size_t(asc.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, asc.constData(), size_t(asc.size()));
    par->extradata_size = int(asc.size());
    if (avio_open(&oc->pb, QFile::encodeName(path).constData(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(oc, nullptr) < 0)
        return QStringLiteral("no header");
    for (int i = 0; i < packets.size(); ++i) {
        if (av_new_packet(pkt, int(packets[i].bytes.size())) < 0)
            return QStringLiteral("no packet");
        std::memcpy(pkt->data, packets[i].bytes.constData(), size_t(packets[i].bytes.size()));
        pkt->pts = pkt->dts = qint64(i) * 1024;
        pkt->duration = 1024;
        av_packet_rescale_ts(pkt, AVRational{1, 48000}, stream->time_base);
        pkt->stream_index = 0;
        if (av_interleaved_write_frame(oc, pkt) < 0) // takes the packet's data and resets it
            return QStringLiteral("write failed");
    }
    return av_write_trailer(oc) < 0 ? QStringLiteral("no trailer") : QString();
}

std::vector<float> decodeWithFfmpeg(const QString &input, const QString &output)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), input,
                  QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-ac"), QStringLiteral("2"),
                  QStringLiteral("-ar"), QStringLiteral("48000"), output});
    if (!ffmpeg.waitForFinished(30000) || ffmpeg.exitCode() != 0) {
        qWarning("ffmpeg: %s", ffmpeg.readAllStandardError().constData());
        return {};
    }
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}
} // namespace

class TestViewerAacEncoder : public QObject
{
    Q_OBJECT

private slots:
    void configurationMessageCarriesEncodersOwnConfig();
    void closedEncoderSaysNothing();
    void audioMessageFraming_data();
    void audioMessageFraming();
    void encodesWholeFramesOnly_data();
    void encodesWholeFramesOnly();
    void packetTimesFollowEncodedAudio();
    void mixedTonesSurviveEncoding();
};

void TestViewerAacEncoder::configurationMessageCarriesEncodersOwnConfig()
{
    ViewerAacEncoder encoder;
    QVERIFY(encoder.open());
    const QByteArray extradata = referenceExtradata();
    QVERIFY(!extradata.isEmpty());
    QCOMPARE(encoder.audioSpecificConfig(), extradata);
    QVERIFY(extradata.toHex().startsWith("1190")); // AAC-LC, 48000 Hz, 2 channels

    const QByteArray message = encoder.configurationMessage();
    QCOMPARE(message, QByteArray(R"({"audio":{"codec":"mp4a.40.2","sampleRate":48000,"channels":2,"asc":")") +
                          extradata.toHex() + QByteArray(R"("}})"));
    const QJsonObject audio = QJsonDocument::fromJson(message).object().value(QStringLiteral("audio")).toObject();
    QCOMPARE(QByteArray::fromHex(audio.value(QStringLiteral("asc")).toString().toLatin1()), extradata);
    QCOMPARE(audio.value(QStringLiteral("sampleRate")).toInt(), 48000);
    QCOMPARE(audio.value(QStringLiteral("channels")).toInt(), 2);

    QVERIFY(encoder.open()); // opening again starts afresh with the same configuration
    QCOMPARE(encoder.configurationMessage(), message);
}

void TestViewerAacEncoder::closedEncoderSaysNothing()
{
    ViewerAacEncoder encoder;
    const std::vector<float> block = stereoSine(1024, 440, 0.5f);
    QVERIFY(encoder.configurationMessage().isEmpty());
    QVERIFY(encoder.encode(block.data(), 1024).isEmpty());
    QVERIFY(encoder.open());
    encoder.close();
    QVERIFY(!encoder.isOpen());
    QVERIFY(encoder.configurationMessage().isEmpty());
    QVERIFY(encoder.audioSpecificConfig().isEmpty());
    QVERIFY(encoder.encode(block.data(), 1024).isEmpty());
}

void TestViewerAacEncoder::audioMessageFraming_data()
{
    QTest::addColumn<qint64>("ptsMs");
    QTest::addColumn<QByteArray>("aac");
    QTest::addColumn<QByteArray>("expectedHex");
    QTest::addRow("time zero") << qint64(0) << QByteArray("\xab\xcd", 2) << QByteArray("020000000000000000abcd");
    QTest::addRow("little endian") << qint64(0x0102030405) << QByteArray("\x01", 1)
                                   << QByteArray("02050403020100000001");
    QTest::addRow("negative sent as zero")
        << qint64(-21) << QByteArray("\x7f", 1) << QByteArray("0200000000000000007f");
    QTest::addRow("no payload") << qint64(21) << QByteArray() << QByteArray("021500000000000000");
}

void TestViewerAacEncoder::audioMessageFraming()
{
    QFETCH(qint64, ptsMs);
    QFETCH(QByteArray, aac);
    QFETCH(QByteArray, expectedHex);
    QCOMPARE(ViewerAacEncoder::audioMessage({ptsMs, aac}).toHex(), expectedHex);
}

void TestViewerAacEncoder::encodesWholeFramesOnly_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<qint64>("samplesEncoded");
    QTest::addRow("one block") << 1024 << qint64(1024);
    QTest::addRow("a remainder is dropped") << 2560 << qint64(2048);
    QTest::addRow("less than a frame") << 1023 << qint64(0);
    QTest::addRow("nothing") << 0 << qint64(0);
    QTest::addRow("negative") << -1024 << qint64(0);
}

void TestViewerAacEncoder::encodesWholeFramesOnly()
{
    QFETCH(int, frames);
    QFETCH(qint64, samplesEncoded);
    ViewerAacEncoder encoder;
    QVERIFY(encoder.open());
    const std::vector<float> input = stereoSine(std::max(frames, 0), 440, 0.5f);
    encoder.encode(input.data(), frames);
    QCOMPARE(encoder.samplesEncoded(), samplesEncoded);
    QVERIFY(encoder.encode(nullptr, 1024).isEmpty());
    QCOMPARE(encoder.samplesEncoded(), samplesEncoded);
}

void TestViewerAacEncoder::packetTimesFollowEncodedAudio()
{
    ViewerAacEncoder encoder;
    QVERIFY(encoder.open());
    const std::vector<float> second = stereoSine(48 * 1024, 440, 0.5f);
    QList<AacPacket> packets;
    for (int block = 0; block < 48; ++block)
        packets += encoder.encode(second.data() + block * 2048, 1024);
    QCOMPARE(encoder.samplesEncoded(), qint64(48 * 1024));
    QVERIFY(packets.size() >= 46); // the encoder holds back a frame or two
    QCOMPARE(packets.first().ptsMs, qint64(0));
    for (int i = 1; i < packets.size(); ++i) {
        const qint64 step = packets[i].ptsMs - packets[i - 1].ptsMs;
        QVERIFY2(step == 0 || step == 21 || step == 22, qPrintable(QString::number(step))); // 1024 / 48 ms
        QVERIFY(!packets[i].bytes.isEmpty());
    }
    QVERIFY(packets.last().ptsMs <= encoder.samplesEncoded() * 1000 / 48000);
    QVERIFY(packets.last().ptsMs >= (encoder.samplesEncoded() - 3 * 1024) * 1000 / 48000);
}

void TestViewerAacEncoder::mixedTonesSurviveEncoding()
{
    if (!serverReachable())
        QSKIP("no PulseAudio test server (run through scripts/with-test-services.sh)");
    // What the PC plays: a 440 Hz stereo tone at 44.1 kHz. The microphone: 1000 Hz mono.
    ToneSource played(uniqueName("desktop"), 44100, {440, 440}, 0.4f, QStringLiteral("front-left,front-right"));
    ToneSource spoken(uniqueName("voice"), 44100, {1000}, 0.4f);
    QVERIFY(played.ok() && spoken.ok());

    AudioCapture desktop;
    desktop.setDeviceId(played.sourceName());
    AudioCapture microphone;
    microphone.setMicrophone(true);
    microphone.setDeviceId(spoken.sourceName());
    SinkRecorder desktopFlow;
    SinkRecorder microphoneFlow;
    desktop.addSink(desktopFlow.sink());
    microphone.addSink(microphoneFlow.sink());
    desktop.start();
    microphone.start();
    QTRY_VERIFY_WITH_TIMEOUT(desktopFlow.frames() > 0 && microphoneFlow.frames() > 0, 10000);

    // Both captures deliver: keep a little over 2 s of each, whole. The
    // mix below takes them block by block through its sinks, as the viewer
    // server's tick does, but driven by the blocks that arrived rather than
    // by the clock: paced by the clock, every moment this thread or a capture
    // thread is held up on a busy machine would come out as silence, and how
    // much of it lands in the measured stretch depends only on the load.
    desktopFlow.clear();
    microphoneFlow.clear();
    constexpr int kBlocks = 100; // about 2.1 s
    constexpr qsizetype kFrames = qsizetype(kBlocks) * ViewerAudioMixer::kBlockFrames;
    QTRY_VERIFY_WITH_TIMEOUT(desktopFlow.frames() >= kFrames && microphoneFlow.frames() >= kFrames, 30000);
    desktop.stop();
    microphone.stop();
    const std::vector<float> playedSamples = desktopFlow.interleaved();
    const std::vector<float> spokenSamples = microphoneFlow.interleaved();

    ViewerAudioMixer mixer;
    ViewerAacEncoder encoder;
    QVERIFY(encoder.open());
    const AudioSink desktopSink = mixer.desktopSink();
    const AudioSink microphoneSink = mixer.microphoneSink();
    QList<AacPacket> packets;
    std::vector<float> mixed;
    for (int block = 0; block < kBlocks; ++block) {
        const size_t at = size_t(block) * ViewerAudioMixer::kBlockFrames * 2;
        desktopSink(playedSamples.data() + at, ViewerAudioMixer::kBlockFrames, 2, 48000);
        microphoneSink(spokenSamples.data() + at, ViewerAudioMixer::kBlockFrames, 2, 48000);
        mixer.mixBlocksInto(qint64(block + 1) * ViewerAudioMixer::kBlockFrames, mixed);
        QCOMPARE(mixed.size(), size_t(ViewerAudioMixer::kBlockFrames * 2));
        packets += encoder.encode(mixed.data(), ViewerAudioMixer::kBlockFrames);
    }

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("viewer.mka"));
    const QString muxError = writeMatroska(file, encoder.audioSpecificConfig(), packets);
    QVERIFY2(muxError.isEmpty(), qPrintable(muxError));
    const std::vector<float> decoded = decodeWithFfmpeg(file, dir.filePath(QStringLiteral("decoded.raw")));
    QVERIFY(decoded.size() >= size_t(2 * 48000 * 2));

    // Each side in 100 ms windows (a whole number of periods of every tone
    // measured, so they do not leak into each other), past the encoder's
    // start-up. The tone player itself may miss its deadline on a busy
    // machine and leave a gap in what was captured; a gap changes how many
    // windows hold both tones, never their level where they are: the best
    // window must carry both at the level played, and nothing in between.
    constexpr size_t kWindowFrames = 4800;
    for (int side = 0; side < 2; ++side) {
        const std::vector<float> x = channel(decoded, side);
        double bestDesktop = 0, bestVoice = 0, bestElsewhere = 0;
        for (size_t at = 2048; at + kWindowFrames <= x.size(); at += kWindowFrames) {
            const std::vector<float> window(x.begin() + qsizetype(at), x.begin() + qsizetype(at + kWindowFrames));
            const double desktopTone = toneAmplitude(window, 440);
            const double voiceTone = toneAmplitude(window, 1000);
            if (std::min(desktopTone, voiceTone) > std::min(bestDesktop, bestVoice)) {
                bestDesktop = desktopTone;
                bestVoice = voiceTone;
                bestElsewhere = toneAmplitude(window, 700);
            }
        }
        const QString seen = QStringLiteral("side %1, best window: 440 Hz %2, 1000 Hz %3, 700 Hz %4")
                                 .arg(side)
                                 .arg(bestDesktop)
                                 .arg(bestVoice)
                                 .arg(bestElsewhere);
        qInfo("%s", qPrintable(seen));
        // Both tones were played at 0.4.
        QVERIFY2(bestDesktop > 0.35 && bestDesktop < 0.45 && bestVoice > 0.35 && bestVoice < 0.45, qPrintable(seen));
        QVERIFY2(bestElsewhere * 20 < std::min(bestDesktop, bestVoice), qPrintable(seen));
    }
}

QTEST_GUILESS_MAIN(TestViewerAacEncoder)
#include "tst_vieweraacencoder.moc"
