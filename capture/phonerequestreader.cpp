#include "capture/phonerequestreader.h"

#include "core/httprequestparser.h"

#include <algorithm>
#include <utility>

namespace {
// Query items as the phone routes read them: the last of a key wins.
QHash<QByteArray, QByteArray> queryItems(const QByteArray &query)
{
    QHash<QByteArray, QByteArray> items;
    for (const QByteArray &item : query.split('&')) {
        const qsizetype equals = item.indexOf('=');
        if (equals < 0)
            items.insert(item, QByteArray());
        else
            items.insert(item.left(equals), QByteArray::fromPercentEncoding(item.mid(equals + 1)));
    }
    return items;
}

void fill(PhoneRequest *out, HttpRequest &&request)
{
    out->method = std::move(request.method);
    out->path = std::move(request.path);
    out->query = request.hasQuery ? queryItems(request.query) : QHash<QByteArray, QByteArray>();
    out->headers = std::move(request.headers);
    out->body = std::move(request.body);
}
} // namespace

qsizetype PhoneRequestReader::parse(const QByteArray &buffer, PhoneRequest *out)
{
    HttpRequest request;
    const qsizetype used = HttpRequestParser::parse(buffer, &request, kMaxHeadBytes, kMaxBodyBytes);
    if (used == 0)
        return 0;
    // The shared parser also takes a request line without a version; the
    // phone's routes want all three parts.
    if (used < 0 || request.version.isEmpty())
        return -1;
    if (out)
        fill(out, std::move(request));
    return used;
}

qsizetype PhoneRequestReader::parseHead(const QByteArray &rest, PhoneRequest *head, qint64 *bodyBytes)
{
    HttpRequest request;
    const qsizetype used = HttpRequestParser::parseHead(rest, &request, bodyBytes, kMaxHeadBytes, kMaxBodyBytes);
    if (used == 0)
        return 0;
    if (used < 0 || request.version.isEmpty())
        return -1;
    fill(head, std::move(request));
    return used;
}

void PhoneRequestReader::append(const QByteArray &bytes)
{
    if (m_malformed)
        return;
    // The rest of a body that is not read: passed over, never held.
    qsizetype from = 0;
    if (m_skipBytes > 0) {
        from = qsizetype(std::min<qint64>(m_skipBytes, bytes.size()));
        m_skipBytes -= from;
        if (from == bytes.size())
            return;
    }
    // Drop what was handed out before growing: the buffer then holds at most
    // one request's bytes plus the read that completes it.
    if (m_consumed > 0) {
        m_buffer.remove(0, m_consumed);
        m_consumed = 0;
    }
    m_buffer.append(QByteArrayView(bytes).sliced(from));
}

void PhoneRequestReader::markMalformed()
{
    m_malformed = true;
    m_buffer = QByteArray();
    m_consumed = 0;
    m_head = PhoneRequest();
    m_headBytes = 0;
}

PhoneRequestReader::Result PhoneRequestReader::next(PhoneRequest *request, const BodyWanted &bodyWanted)
{
    if (m_malformed)
        return Malformed;
    if (m_consumed == m_buffer.size())
        return NeedMore;
    // A view of the unconsumed bytes, no copy.
    const QByteArray rest = QByteArray::fromRawData(m_buffer.constData() + m_consumed, m_buffer.size() - m_consumed);

    if (m_headBytes == 0) {
        PhoneRequest head;
        qint64 bodyBytes = 0;
        const qsizetype headBytes = parseHead(rest, &head, &bodyBytes);
        if (headBytes < 0) {
            markMalformed();
            return Malformed;
        }
        if (headBytes == 0)
            return NeedMore;
        if (bodyWanted && bodyBytes > 0 && !bodyWanted(head)) {
            // Answered on its head alone; its body's bytes are passed over,
            // those here now and those still to come.
            const qint64 here = std::min<qint64>(bodyBytes, rest.size() - headBytes);
            m_consumed += headBytes + qsizetype(here);
            m_skipBytes = bodyBytes - here;
            if (m_consumed == m_buffer.size()) {
                m_buffer = QByteArray();
                m_consumed = 0;
            }
            *request = std::move(head);
            return Complete;
        }
        m_head = std::move(head);
        m_headBytes = headBytes;
        m_bodyBytes = bodyBytes;
        // Growing by doubling, a 4 MiB body in 16 KiB reads costs a series of
        // moves and fresh pages (measured: tens of ms); one reservation does
        // not. The length is within the limit: the head was accepted.
        if (rest.size() < headBytes + bodyBytes)
            m_buffer.reserve(m_consumed + headBytes + qsizetype(bodyBytes));
    }
    const qsizetype total = m_headBytes + qsizetype(m_bodyBytes);
    if (m_buffer.size() - m_consumed < total)
        return NeedMore;
    *request = std::exchange(m_head, PhoneRequest());
    request->body = m_buffer.mid(m_consumed + m_headBytes, qsizetype(m_bodyBytes));
    m_consumed += total;
    m_headBytes = 0;
    m_bodyBytes = 0;
    if (m_consumed == m_buffer.size()) {
        m_buffer = QByteArray();
        m_consumed = 0;
    }
    return Complete;
}
