#include "core/cappedreply.h"

#include <QNetworkReply>
#include <QNetworkRequest>

CappedReplyBody *CappedReplyBody::attach(QNetworkReply *reply, qint64 capBytes)
{
    return new CappedReplyBody(reply, capBytes);
}

CappedReplyBody *CappedReplyBody::of(const QNetworkReply *reply)
{
    return reply ? reply->findChild<CappedReplyBody *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

CappedReplyBody::CappedReplyBody(QNetworkReply *reply, qint64 capBytes)
    : QObject(reply), m_reply(reply), m_capBytes(qMax<qint64>(0, capBytes))
{
    const qint64 readAheadBytes = qMin(kReadAheadBytes, m_capBytes + 1);
    reply->setReadBufferSize(readAheadBytes);
    // Qt hands the limit to its HTTP thread only where the request has
    // started there. A request with a body (a POST) starts one turn of the
    // event loop later, and a limit set before that never reaches the HTTP
    // thread, which then reads as fast as the server sends. Set once more
    // when it has started (queued behind its start) and when the head came.
    QMetaObject::invokeMethod(
        this, [this, readAheadBytes] { m_reply->setReadBufferSize(readAheadBytes); }, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, readAheadBytes] {
        m_reply->setReadBufferSize(readAheadBytes);
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_capBytes)
            refuse();
        else if (length.isValid() && length.toLongLong() > m_body.capacity())
            // One block of the announced size (at most the cap) rather than a
            // chain of ever larger ones: each left behind stays with the
            // allocator of the thread that freed it, and a few megabyte-sized
            // replies would hold several times their size.
            m_body.reserve(length.toLongLong());
    });
    connect(reply, &QNetworkReply::readyRead, this, &CappedReplyBody::take);
}

void CappedReplyBody::take()
{
    if (m_tooLarge || !m_reply->isOpen())
        return;
    // One byte past the cap is enough to know the body is too large.
    const qint64 room = m_capBytes + 1 - m_body.size();
    // What is there, not `room`: QIODevice::read allocates the size asked for
    // first, megabytes for each chunk of a large body.
    if (room > 0)
        m_body += m_reply->read(qMin(room, m_reply->bytesAvailable()));
    if (m_body.size() > m_capBytes) {
        m_body.truncate(m_capBytes);
        refuse();
    }
}

void CappedReplyBody::refuse()
{
    if (m_tooLarge)
        return;
    m_tooLarge = true;
    // Ends the transfer; `finished` follows at once, and those listening
    // read tooLarge() then.
    m_reply->abort();
}

QByteArray CappedReplyBody::body()
{
    take();
    return m_body;
}
