#pragma once

// A gzip body as a web server sends one with "Content-Encoding: gzip":
// `start`, then `fillerBytes` copies of one byte, then `end`, compressed as
// it goes, so a body that inflates to a gigabyte is built without holding
// the gigabyte. One repeated letter shrinks about a thousandfold at the best
// compression, about two hundredfold at the fastest (level 1).

#include <QByteArray>

#include <zlib.h>

#include <algorithm>

inline QByteArray gzipBody(const QByteArray &start, char filler, qint64 fillerBytes, const QByteArray &end,
                           int level = Z_BEST_COMPRESSION)
{
    z_stream stream = {};
    // 16 + 15 window bits: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, level, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out;
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    const auto feed = [&](const QByteArray &in, int flush) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
        stream.avail_in = uInt(in.size());
        do {
            stream.next_out = reinterpret_cast<Bytef *>(chunk.data());
            stream.avail_out = uInt(chunk.size());
            deflate(&stream, flush);
            out.append(chunk.constData(), chunk.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    };
    feed(start, Z_NO_FLUSH);
    const QByteArray fill(1024 * 1024, filler);
    for (qint64 left = fillerBytes; left > 0; left -= fill.size())
        feed(left >= fill.size() ? fill : fill.left(left), Z_NO_FLUSH);
    feed(end, Z_FINISH);
    deflateEnd(&stream);
    return out;
}
