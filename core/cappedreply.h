#pragma once

#include <QByteArray>
#include <QObject>

class QNetworkReply;

// A network reply's body read while it arrives, up to a cap, whatever the
// speed it arrives at. Qt's HTTP layer reads a body on its own thread and
// queues every chunk to the reply's thread; without a read buffer limit a
// fast sender fills memory with queued chunks long before a progress signal
// can abort it. Here the reply's read buffer is bounded, so the HTTP thread
// waits until the bytes were taken, and the transfer is aborted as soon as
// the body passes the cap (or a Content-Length announces more).
//
// Attach right after the request is made, before control returns to the
// event loop. Lives as a child of the reply, on its thread.
class CappedReplyBody : public QObject
{
    Q_OBJECT

public:
    // The most the HTTP thread holds ahead of the reader.
    static constexpr qint64 kReadAheadBytes = 256 * 1024;

    static CappedReplyBody *attach(QNetworkReply *reply, qint64 capBytes);
    // The reader attached to a reply; null when none is.
    static CappedReplyBody *of(const QNetworkReply *reply);

    qint64 capBytes() const { return m_capBytes; }
    // The body passed the cap (or was announced larger); the reply was aborted.
    bool tooLarge() const { return m_tooLarge; }
    // The body as read so far plus what the reply still holds: whole when it
    // is within the cap, otherwise at most capBytes of its start.
    QByteArray body();

private:
    CappedReplyBody(QNetworkReply *reply, qint64 capBytes);
    void take();
    void refuse();

    QNetworkReply *m_reply; // parent
    const qint64 m_capBytes;
    QByteArray m_body;
    bool m_tooLarge = false;
};
