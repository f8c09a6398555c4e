#pragma once

// What arrived at the ingest, read by ffprobe and ffmpeg: the streams of a
// recording, their packets, the picture's brightness frame by frame and the
// sound as samples on the recording's own time line.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <cstring>
#include <vector>

namespace publishprobe {

inline QByteArray run(const QString &program, const QStringList &args, int timeoutMs = 60000)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(timeoutMs);
    return p.readAllStandardOutput();
}

struct Stream
{
    QString type; // "video" or "audio"
    QString codec;
    int sampleRate = 0;
    int channels = 0;
};

inline QList<Stream> streams(const QString &path)
{
    const QJsonObject root =
        QJsonDocument::fromJson(run(QStringLiteral("ffprobe"),
                                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                     QStringLiteral("stream=codec_type,codec_name,sample_rate,channels"),
                                     QStringLiteral("-of"), QStringLiteral("json"), path}))
            .object();
    QList<Stream> out;
    for (const QJsonValue &v : root.value(u"streams").toArray()) {
        const QJsonObject s = v.toObject();
        out.append({s.value(u"codec_type").toString(), s.value(u"codec_name").toString(),
                    s.value(u"sample_rate").toString().toInt(), s.value(u"channels").toInt()});
    }
    return out;
}

struct Packet
{
    QString type;
    double ptsSeconds = 0;
    double durationSeconds = 0;
    qint64 pts = 0; // in the stream's time base (ms for FLV)
    bool key = false;
};

inline QList<Packet> packets(const QString &path)
{
    const QJsonObject root =
        QJsonDocument::fromJson(run(QStringLiteral("ffprobe"),
                                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                     QStringLiteral("packet=codec_type,pts,pts_time,duration_time,flags"),
                                     QStringLiteral("-of"), QStringLiteral("json"), path}))
            .object();
    QList<Packet> out;
    for (const QJsonValue &v : root.value(u"packets").toArray()) {
        const QJsonObject p = v.toObject();
        out.append({p.value(u"codec_type").toString(), p.value(u"pts_time").toString().toDouble(),
                    p.value(u"duration_time").toString().toDouble(), p.value(u"pts").toVariant().toLongLong(),
                    p.value(u"flags").toString().startsWith(u'K')});
    }
    return out;
}

// Where the last packet of a stream type ends, in seconds (-1: none).
// The video packets' times in order (ms in FLV), and whether the first
// holds a key frame.
struct VideoTimes
{
    QList<qint64> pts;
    bool firstIsKey = false;
};
inline VideoTimes videoTimes(const QString &path)
{
    VideoTimes video;
    for (const Packet &p : packets(path)) {
        if (p.type == u"video") {
            if (video.pts.isEmpty())
                video.firstIsKey = p.key;
            video.pts << p.pts;
        }
    }
    return video;
}

inline double endSeconds(const QList<Packet> &all, const QString &type)
{
    double end = -1;
    for (const Packet &p : all)
        if (p.type == type)
            end = std::max(end, p.ptsSeconds + p.durationSeconds);
    return end;
}

// Mean luma (0..255) and time of every decoded picture.
inline QList<QPair<double, double>> frameBrightness(const QString &path)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
             QStringLiteral("-an"), QStringLiteral("-vf"),
             QStringLiteral("signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-"), QStringLiteral("-f"),
             QStringLiteral("null"), QStringLiteral("-")});
    p.waitForFinished(60000);
    QList<QPair<double, double>> out;
    static const QRegularExpression timeRe(QStringLiteral("pts_time:([0-9.]+)"));
    static const QRegularExpression lumaRe(QStringLiteral("YAVG=([0-9.]+)"));
    double time = -1;
    for (const QString &line : QString::fromUtf8(p.readAll()).split(u'\n')) {
        if (const auto m = timeRe.match(line); m.hasMatch())
            time = m.captured(1).toDouble();
        else if (const auto l = lumaRe.match(line); l.hasMatch() && time >= 0)
            out.append({time, l.captured(1).toDouble()});
    }
    return out;
}

// The sound as 48000 Hz samples of one channel (0 left, 1 right), padded with
// silence to start at time 0 of the recording.
inline std::vector<float> audioChannel(const QString &path, int channel)
{
    const QByteArray raw =
        run(QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
             QStringLiteral("-vn"), QStringLiteral("-af"),
             QStringLiteral("aresample=async=1:first_pts=0,pan=mono|c0=c%1").arg(channel), QStringLiteral("-ar"),
             QStringLiteral("48000"), QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-")});
    std::vector<float> samples(size_t(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

// ffmpeg's complaints when decoding the whole file (empty: clean). The
// pictures keep the file's millisecond times: at ffmpeg's default of one tick
// per frame at the guessed rate, two frames of a live (variable-rate) feed
// that came closer than a frame apart would share a tick and be reported.
inline QString decodeErrors(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
             QStringLiteral("-enc_time_base:v"), QStringLiteral("-1"), QStringLiteral("-f"), QStringLiteral("null"),
             QStringLiteral("-")});
    p.waitForFinished(60000);
    QString errors = QString::fromUtf8(p.readAllStandardError()).trimmed();
    if (p.exitCode() != 0 && errors.isEmpty())
        errors = QStringLiteral("ffmpeg exit code %1").arg(p.exitCode());
    return errors;
}

} // namespace publishprobe
