/*
 * Turns the bytes of a connection into HttpRequest values, and builds whole answers. parseHead
 * finds the blank line, checks the head size, splits the request line and headers, and reads
 * Content-Length. parse adds the body once enough bytes follow it. The parser object keeps a
 * buffer and a state: it calls parse after each feed, and again in takeRequest, so a pipelined
 * request already in the buffer is found.
 */
#include "core/httprequestparser.h"

#include <QList>

#include <utility>

namespace {
// Results of parse and parseHead other than a size. Any positive value is a count of bytes
// consumed, so these stay zero or negative.
constexpr qsizetype kNeedMore = 0;
constexpr qsizetype kMalformed = -1;
constexpr qsizetype kTooLarge = -2;

// The request line and the header lines of a head (without its blank line).
bool parseHeadLines(const QByteArray &head, HttpRequest *request)
{
    // Lines are split on LF alone; trimmed() below removes each line's trailing CR.
    const QList<QByteArray> lines = head.split('\n');
    // Splitting on single spaces makes two spaces in a row give an empty part, so "GET  /" fails
    // the check below.
    const QList<QByteArray> parts = lines.first().trimmed().split(' ');
    if (parts.size() < 2 || parts[0].isEmpty() || parts[1].isEmpty())
        return false;
    request->method = parts[0];
    request->target = parts[1];
    request->version = parts.value(2);
    // Only the first '?' splits: "/a?b?c" gives the path "/a" and the query "b?c".
    const qsizetype question = request->target.indexOf('?');
    request->hasQuery = question >= 0;
    request->path = request->hasQuery ? request->target.left(question) : request->target;
    request->query = request->hasQuery ? request->target.mid(question + 1) : QByteArray();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or with a colon first (an empty name), is skipped rather than
        // rejected.
        if (colon <= 0)
            continue;
        // insert replaces, so with two Content-Length lines the last one sets the body size.
        request->headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return true;
}
} // namespace

QByteArray HttpRequest::queryValue(const QByteArray &key, bool *hasItem) const
{
    if (hasItem)
        *hasItem = false;
    if (!hasQuery)
        return {};
    // Names are compared exactly as sent, not decoded and case-sensitive. For "a=1&b", key "b" has
    // no '=', so it gives an empty value with hasItem true.
    for (const QByteArray &item : query.split('&')) {
        const qsizetype equals = item.indexOf('=');
        if ((equals < 0 ? item : item.left(equals)) != key)
            continue;
        if (hasItem)
            *hasItem = true;
        return equals < 0 ? QByteArray() : QByteArray::fromPercentEncoding(item.mid(equals + 1));
    }
    return {};
}

HttpRequestParser::HttpRequestParser(int maxHeadBytes, qint64 maxBodyBytes)
    : m_maxHeadBytes(maxHeadBytes), m_maxBodyBytes(maxBodyBytes)
{
}

qsizetype HttpRequestParser::parseHead(const QByteArray &buffer, HttpRequest *out, qint64 *bodyBytes, int maxHeadBytes,
                                       qint64 maxBodyBytes)
{
    // Only CRLF CRLF ends a head. A head that uses bare LFs is never found and waits until the
    // limit makes it TooLarge.
    const qsizetype blank = buffer.indexOf("\r\n\r\n");
    if (blank < 0)
        return buffer.size() > maxHeadBytes ? kTooLarge : kNeedMore;
    // The +4 counts the blank line, so the limit covers it too.
    const qsizetype headBytes = blank + 4;
    if (headBytes > maxHeadBytes)
        return kTooLarge;

    HttpRequest request;
    if (!parseHeadLines(buffer.left(blank), &request))
        return kMalformed;
    qint64 length = 0;
    // Without Content-Length the body is empty.
    if (request.headers.contains("content-length")) {
        bool ok = false;
        // Empty text, a sign-only text or trailing junk such as "12abc" makes ok false and the
        // request Malformed.
        length = request.headers.value("content-length").toLongLong(&ok);
        if (!ok || length < 0)
            return kMalformed;
        if (length > maxBodyBytes)
            return kTooLarge;
    }
    *bodyBytes = length;
    *out = std::move(request);
    return headBytes;
}

qsizetype HttpRequestParser::parse(const QByteArray &buffer, HttpRequest *out, int maxHeadBytes, qint64 maxBodyBytes)
{
    HttpRequest request;
    qint64 bodyBytes = 0;
    const qsizetype headBytes = parseHead(buffer, &request, &bodyBytes, maxHeadBytes, maxBodyBytes);
    if (headBytes <= 0)
        return headBytes;
    // Waits for the whole body: a 100-byte head, Content-Length 50 and a 140-byte buffer give 0.
    if (buffer.size() - headBytes < bodyBytes)
        return kNeedMore;
    request.body = buffer.mid(headBytes, qsizetype(bodyBytes));
    if (out)
        *out = std::move(request);
    // The sum is the number of bytes the caller may drop.
    return headBytes + qsizetype(bodyBytes);
}

HttpRequestParser::State HttpRequestParser::feed(const QByteArray &bytes)
{
    // A finished state ignores new input. Only Complete keeps the bytes, so that takeRequest can
    // parse them.
    if (m_state == Malformed || m_state == TooLarge || m_state == Complete) {
        // A finished request waits for takeRequest(); the bytes wait with it.
        if (m_state == Complete)
            m_buffer += bytes;
        return m_state;
    }
    m_buffer += bytes;
    return m_state = parseBuffer();
}

HttpRequestParser::State HttpRequestParser::parseBuffer()
{
    const qsizetype used = parse(m_buffer, &m_request, m_maxHeadBytes, m_maxBodyBytes);
    if (used == kNeedMore)
        return Incomplete;
    if (used == kMalformed)
        return Malformed;
    if (used == kTooLarge)
        return TooLarge;
    // Drops the consumed request, so the buffer starts at whatever followed it.
    m_buffer.remove(0, used);
    return Complete;
}

HttpRequest HttpRequestParser::takeRequest()
{
    // exchange leaves m_request empty. After a Complete state the rest of the buffer is parsed at
    // once, so state() may be Complete again for a pipelined request.
    HttpRequest request = std::exchange(m_request, HttpRequest());
    if (m_state == Complete)
        m_state = parseBuffer();
    return request;
}

QByteArray httpReasonPhrase(int statusCode)
{
    switch (statusCode) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

QByteArray httpResponse(int statusCode, const QByteArray &contentType, const QByteArray &body,
                        HttpConnection connection, const QByteArray &extraHeaderLines)
{
    QByteArray answer;
    // Reserves room for the fixed lines as well, so the appends below seldom reallocate.
    answer.reserve(160 + extraHeaderLines.size() + body.size());
    answer += "HTTP/1.1 " + QByteArray::number(statusCode) + ' ' + httpReasonPhrase(statusCode);
    answer += "\r\nContent-Type: " + contentType;
    answer += "\r\nCache-Control: no-store\r\nConnection: ";
    answer += connection == HttpConnection::Close ? "close\r\n" : "keep-alive\r\n";
    // The extra lines go in unchanged after Connection; nothing adds a CRLF to them.
    answer += extraHeaderLines;
    // The length is always the body's byte count, and its line ends with the blank line that
    // closes the head.
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    answer += body;
    return answer;
}
