#include "capture/phonerequestreader.h"

#include "core/httprequestparser.h"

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
    if (out) {
        out->method = std::move(request.method);
        out->path = std::move(request.path);
        out->query = request.hasQuery ? queryItems(request.query) : QHash<QByteArray, QByteArray>();
        out->headers = std::move(request.headers);
        out->body = std::move(request.body);
    }
    return used;
}

void PhoneRequestReader::append(const QByteArray &bytes)
{
    if (m_malformed)
        return;
    // Drop what was handed out before growing: the buffer then holds at most
    // one request's bytes plus the read that completes it.
    if (m_consumed > 0) {
        m_buffer.remove(0, m_consumed);
        m_consumed = 0;
    }
    m_buffer.append(bytes);
}

PhoneRequestReader::Result PhoneRequestReader::next(PhoneRequest *request)
{
    if (m_malformed)
        return Malformed;
    if (m_consumed == m_buffer.size())
        return NeedMore;
    // A view of the unconsumed bytes, no copy.
    const QByteArray rest = QByteArray::fromRawData(m_buffer.constData() + m_consumed, m_buffer.size() - m_consumed);
    const qsizetype used = parse(rest, request);
    if (used < 0) {
        m_malformed = true;
        m_buffer = QByteArray();
        m_consumed = 0;
        return Malformed;
    }
    if (used == 0) {
        if (!m_reserved)
            reserveForBody(rest);
        return NeedMore;
    }
    m_consumed += used;
    m_reserved = false;
    if (m_consumed == m_buffer.size()) {
        m_buffer = QByteArray();
        m_consumed = 0;
    }
    return Complete;
}

void PhoneRequestReader::reserveForBody(const QByteArray &rest)
{
    // Growing by doubling, a 4 MiB body in 16 KiB reads costs a series of
    // moves and fresh pages (measured: tens of ms); one reservation does not.
    // The head was accepted by parse(), so the length is within the limit.
    const qsizetype blank = rest.indexOf("\r\n\r\n");
    if (blank < 0)
        return;
    qint64 bodyBytes = 0;
    for (const QByteArray &line : rest.left(blank).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            bodyBytes = line.mid(colon + 1).trimmed().toLongLong();
    }
    m_reserved = true;
    if (bodyBytes > 0 && bodyBytes <= kMaxBodyBytes)
        m_buffer.reserve(m_consumed + blank + 4 + qsizetype(bodyBytes));
}
