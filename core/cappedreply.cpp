#include "core/cappedreply.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <utility>

void CappedReplyBody::prepare(QNetworkRequest &request)
{
    request.setDecompressedSafetyCheckThreshold(-1);
}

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
    reply->setReadBufferSize(readAheadBytes());
    // Qt hands the limit to its HTTP thread only where the request has
    // started there. A request with a body (a POST) starts one turn of the
    // event loop later, and a limit set before that never reaches the HTTP
    // thread, which then reads as fast as the server sends. Set once more
    // when it has started (queued behind its start) and when the head came.
    QMetaObject::invokeMethod(
        this, [this] { m_reply->setReadBufferSize(readAheadBytes()); }, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
        m_compressed = !encoding.isEmpty() && encoding != "identity";
        m_reply->setReadBufferSize(readAheadBytes());
        // A compressed body comes without one: the length the server sent
        // was the compressed size, which Qt drops.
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
    connect(reply, &QNetworkReply::errorOccurred, this, &CappedReplyBody::endAfterError);
}

qint64 CappedReplyBody::readAheadBytes() const
{
    return qMin(m_compressed ? kCompressedReadAheadBytes : kReadAheadBytes, m_capBytes + 1);
}

void CappedReplyBody::take()
{
    if (m_tooLarge || !m_reply->isOpen())
        return;
    // What the reply holds counts before it is read: of a compressed body,
    // Qt counts the inflated bytes of what came ahead of the reader.
    if (m_body.size() + m_reply->bytesAvailable() > m_capBytes) {
        refuse();
        return;
    }
    // Read until nothing is left, not what bytesAvailable() promised: a
    // compressed body is inflated only as it is read, and Qt may announce
    // no more of it than one byte.
    char chunk[64 * 1024];
    qint64 room = m_capBytes + 1 - m_body.size();
    while (room > 0) {
        const qint64 got = m_reply->read(chunk, qMin<qint64>(room, sizeof chunk));
        if (got <= 0)
            break;
        m_body.append(chunk, got);
        room -= got;
    }
    // One byte past the cap is enough to know the body is too large.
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

void CappedReplyBody::endAfterError()
{
    // Qt ends a transfer soon after its errors, but not after a compressed
    // body it could not inflate (an error with no HTTP status behind it)
    // while the read buffer was full: its HTTP thread then waits for a read
    // that never comes, and the request hangs until its time-out. Ended here
    // once the signals already queued have run, keeping what came before.
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!m_compressed || m_reply->error() != QNetworkReply::UnknownContentError || status >= 400)
        return;
    take();
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_reply->isFinished())
                m_reply->abort();
        },
        Qt::QueuedConnection);
}

QByteArray CappedReplyBody::body()
{
    take();
    return m_body;
}

QByteArray CappedReplyBody::takeBody()
{
    take();
    return std::exchange(m_body, QByteArray());
}
