#pragma once

#include <QByteArray>
#include <QObject>

class QNetworkReply;
class QNetworkRequest;

// A network reply's body read while it arrives, up to a cap, whatever the
// speed it arrives at. Qt's HTTP layer reads a body on its own thread and
// queues every chunk to the reply's thread; without a read buffer limit a
// fast sender fills memory with queued chunks long before a progress signal
// can abort it. Here the reply's read buffer is bounded, so the HTTP thread
// waits until the bytes were taken, and the transfer is aborted as soon as
// the body passes the cap (or a Content-Length announces more).
//
// A compressed body (Content-Encoding gzip, deflate, br, zstd) is inflated
// by Qt as it is read, and the cap counts the inflated bytes: a megabyte of
// gzip can stand for a gigabyte.
//
// Attach right after the request is made, before control returns to the
// event loop. Lives as a child of the reply, on its thread.
class CappedReplyBody : public QObject
{
    Q_OBJECT

public:
    // The most the HTTP thread holds ahead of the reader.
    static constexpr qint64 kReadAheadBytes = 256 * 1024;

    // Of a compressed body, at most this much is held ahead: one byte of
    // deflate can stand for a thousand inflated ones.
    static constexpr qint64 kCompressedReadAheadBytes = 16 * 1024;

    // Leaves the cap on a compressed body's inflated bytes to the reader:
    // Qt's own check (a ratio, past 10 MiB) would end such a body first,
    // with an error that gives no reason. Call on the request before it is
    // sent.
    static void prepare(QNetworkRequest &request);
    static CappedReplyBody *attach(QNetworkReply *reply, qint64 capBytes);
    // The reader attached to a reply; null when none is.
    static CappedReplyBody *of(const QNetworkReply *reply);

    qint64 capBytes() const { return m_capBytes; }
    // The body passed the cap (or was announced larger); the reply was aborted.
    bool tooLarge() const { return m_tooLarge; }
    // The body as read so far plus what the reply still holds: whole when it
    // is within the cap, otherwise at most capBytes of its start.
    QByteArray body();
    // The same, handed over: the reader keeps no share of it, so it is freed
    // as soon as the one who took it lets it go.
    QByteArray takeBody();

private:
    CappedReplyBody(QNetworkReply *reply, qint64 capBytes);
    qint64 readAheadBytes() const;
    void take();
    void refuse();
    void endAfterError();

    QNetworkReply *m_reply; // parent
    const qint64 m_capBytes;
    QByteArray m_body;
    bool m_compressed = false;
    bool m_tooLarge = false;
};
