#include "phonerequestreader.h"

#include "delivery/httprequestparser.h"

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
        m_buffer.clear();
        m_consumed = 0;
        return Malformed;
    }
    if (used == 0)
        return NeedMore;
    m_consumed += used;
    if (m_consumed == m_buffer.size()) {
        m_buffer.clear();
        m_consumed = 0;
    }
    return Complete;
}
