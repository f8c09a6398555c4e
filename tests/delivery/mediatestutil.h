#pragma once

// Helpers shared by the encoder and replay tests: synthetic BGRX frames, and
// ffprobe / ffmpeg as the judges of the files we write.

#include "delivery/streamencoder.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QtCore/qtestsupport_core.h>
#include <QtGlobal>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

namespace mediatest {

// A moving picture: a diagonal gradient that drifts and a bright box that
// walks across, so the encoder has motion to code (but no scene cuts).
class SyntheticScreen
{
public:
    SyntheticScreen(int width, int height) : m_width(width), m_height(height), m_pixels(width * height * 4, '\0') {}
    int width() const { return m_width; }
    int height() const { return m_height; }
    int bytesPerLine() const { return m_width * 4; }
    const uchar *render(int index)
    {
        uchar *p = reinterpret_cast<uchar *>(m_pixels.data());
        const int boxX = (index * 4) % std::max(1, m_width - 32);
        const int boxY = m_height / 3;
        for (int y = 0; y < m_height; ++y) {
            for (int x = 0; x < m_width; ++x) {
                uchar *px = p + (y * m_width + x) * 4;
                const bool box = x >= boxX && x < boxX + 32 && y >= boxY && y < boxY + 32;
                px[0] = box ? 250 : uchar((x + index * 2) & 0xff);
                px[1] = box ? 250 : uchar((y + index) & 0xff);
                px[2] = box ? 40 : uchar((x + y) / 4 & 0xff);
                px[3] = 0xff;
            }
        }
        return p;
    }

private:
    int m_width;
    int m_height;
    QByteArray m_pixels;
};

// Capture time of frame i at 30 fps, as the capture clock would give it.
inline qint64 frameTimeMs(int index)
{
    return qint64(index) * 1000 / 30;
}

// The first `count` H.264 access units (Annex B) the encoder makes of the
// synthetic screen at 320 x 240 and 30 fps: a key frame, then deltas. Fewer
// when it has not made them all within 5 s (the caller counts them).
inline QList<QByteArray> encodedUnits(int count)
{
    StreamEncoder encoder;
    QList<QByteArray> units;
    QObject::connect(&encoder, &StreamEncoder::packetReady, &encoder,
                     [&units](const QByteArray &annexB, bool, qlonglong) { units << annexB; });
    encoder.startStreaming();
    SyntheticScreen screen(320, 240);
    for (int i = 0; i < count; ++i)
        encoder.onFrame(screen.render(i), screen.bytesPerLine(), 320, 240, frameTimeMs(i));
    static_cast<void>(QTest::qWaitFor([&] { return units.size() >= count; }, 5000));
    encoder.stopStreaming();
    return units;
}

struct ProbeResult
{
    bool ok = false;
    QString codec;
    int width = 0;
    int height = 0;
    int frames = 0;
    double durationSeconds = 0;
    QString error;
};

inline ProbeResult probe(const QString &path)
{
    ProbeResult r;
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
             QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
             QStringLiteral("stream=codec_name,width,height,nb_read_frames:format=duration"), QStringLiteral("-of"),
             QStringLiteral("json"), path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        r.error = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    const QJsonObject root = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    const QJsonObject stream = root.value(u"streams").toArray().at(0).toObject();
    r.codec = stream.value(u"codec_name").toString();
    r.width = stream.value(u"width").toInt();
    r.height = stream.value(u"height").toInt();
    r.frames = stream.value(u"nb_read_frames").toString().toInt();
    r.durationSeconds = root.value(u"format").toObject().value(u"duration").toString().toDouble();
    r.ok = !r.codec.isEmpty();
    return r;
}

// Decodes the whole file; the result is FFmpeg's complaints (empty: clean).
inline QString decodeErrors(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
             QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    if (!p.waitForFinished(60000))
        return QStringLiteral("ffmpeg did not finish");
    QString errors = QString::fromUtf8(p.readAllStandardError()).trimmed();
    if (p.exitCode() != 0 && errors.isEmpty())
        errors = QStringLiteral("ffmpeg exit code %1").arg(p.exitCode());
    return errors;
}

// The pictures of a recording (an MP4 file or a raw H.264 stream) as ffmpeg
// decodes them, RGB at the stream's own size, in order: `count` of them from
// picture `first` on (count < 0: to the end; first < 0 counts from the end).
inline QList<QImage> decodedPictures(const QString &path, int first = 0, int count = -1)
{
    QList<QImage> pictures;
    const ProbeResult stream = probe(path);
    if (!stream.ok || stream.width <= 0 || stream.height <= 0)
        return pictures;
    if (first < 0)
        first = std::max(0, stream.frames + first);
    QString select = QStringLiteral("select=gte(n\\,%1)").arg(first);
    if (count >= 0)
        select += QStringLiteral("*lt(n\\,%1)").arg(first + count);
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
             QStringLiteral("-vf"), select, QStringLiteral("-fps_mode"), QStringLiteral("passthrough"),
             QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
             QStringLiteral("-")});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return pictures;
    const QByteArray all = p.readAllStandardOutput();
    const qsizetype bytes = qsizetype(stream.width) * stream.height * 3;
    for (qsizetype at = 0; at + bytes <= all.size(); at += bytes)
        pictures.append(QImage(reinterpret_cast<const uchar *>(all.constData() + at), stream.width, stream.height,
                               stream.width * 3, QImage::Format_RGB888)
                            .copy());
    return pictures;
}

// The packet flags ffprobe reports, in file order ("K__", "___", …).
inline QStringList packetFlags(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
             QStringLiteral("-show_entries"), QStringLiteral("packet=flags"), QStringLiteral("-of"),
             QStringLiteral("csv=p=0"), path});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// The times of a recording's video packets, in seconds, in order.
inline QList<double> packetTimes(const QString &path)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                   QStringLiteral("v:0"), QStringLiteral("-show_entries"), QStringLiteral("packet=pts_time"),
                   QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    QList<double> times;
    if (!ffprobe.waitForFinished(60000))
        return times;
    for (const QByteArray &line : ffprobe.readAllStandardOutput().split('\n')) {
        bool ok = false;
        const double t = line.trimmed().toDouble(&ok);
        if (ok)
            times.append(t);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// Whether a decoded picture has each colour at its point, within what lossy
// coding leaves of a flat colour (toleranceLevels per channel); why names
// the first point that is off.
inline bool showsColours(const QImage &picture, const QList<std::pair<QPoint, QRgb>> &checks, int toleranceLevels,
                         QString *why)
{
    if (picture.isNull()) {
        *why = QStringLiteral("no picture");
        return false;
    }
    for (const auto &[at, colour] : checks) {
        const QRgb got = picture.pixel(at);
        if (std::abs(qRed(got) - qRed(colour)) > toleranceLevels ||
            std::abs(qGreen(got) - qGreen(colour)) > toleranceLevels ||
            std::abs(qBlue(got) - qBlue(colour)) > toleranceLevels) {
            *why = QStringLiteral("(%1, %2) is %3, expected %4")
                       .arg(at.x())
                       .arg(at.y())
                       .arg(got & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                       .arg(colour & 0xFFFFFF, 6, 16, QLatin1Char('0'));
            return false;
        }
    }
    return true;
}

// The four-letter types of an MP4 file's top-level boxes, in order.
inline QStringList topLevelBoxes(const QString &path)
{
    QFile f(path);
    QStringList boxes;
    if (!f.open(QIODevice::ReadOnly))
        return boxes;
    qint64 pos = 0;
    while (pos + 8 <= f.size()) {
        f.seek(pos);
        const QByteArray head = f.read(16);
        quint64 size = (quint64(uchar(head[0])) << 24) | (quint64(uchar(head[1])) << 16) |
                       (quint64(uchar(head[2])) << 8) | quint64(uchar(head[3]));
        boxes << QString::fromLatin1(head.mid(4, 4));
        if (size == 1 && head.size() >= 16) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = size << 8 | uchar(head[i]);
        } else if (size == 0) {
            break; // runs to the end of the file
        }
        if (size < 8)
            break;
        pos += qint64(size);
    }
    return boxes;
}

// NAL unit types of an Annex-B access unit (H.264: the low five bits).
inline QList<int> h264NalTypes(const QByteArray &annexB)
{
    QList<int> types;
    for (int i = 0; i + 3 < annexB.size(); ++i) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            types << (uchar(annexB[i + 3]) & 0x1f);
            i += 3;
        }
    }
    return types;
}

inline bool startsWithStartCode(const QByteArray &data)
{
    return data.startsWith(QByteArray("\0\0\0\1", 4)) || data.startsWith(QByteArray("\0\0\1", 3));
}

// Makes every file of this process full at `bytes` for one scope, the way a
// full disk behaves for a writer (EFBIG instead of ENOSPC; SIGXFSZ ignored).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limited = m_old;
        limited.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

} // namespace mediatest
