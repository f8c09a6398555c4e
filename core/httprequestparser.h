#pragma once

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

// A small HTTP/1.1 server side for the application's own listeners (the
// viewer page, the phone camera, the sign-in callbacks): parsing of request
// heads that arrive in pieces, under byte limits, and complete answers with a
// Content-Length. Bodies are read only by Content-Length; other transfer
// codings are not supported.

// One parsed request. Path and query are kept as sent (not percent-decoded);
// queryValue() decodes one item.
struct HttpRequest
{
    QByteArray method; // "GET", case as sent
    QByteArray target; // the request target as sent: path and query
    QByteArray path;   // the target up to the first "?"
    QByteArray query;  // the target after the first "?"
    bool hasQuery = false;
    QByteArray version; // third part of the request line; empty when missing
    // Lower-case names, trimmed values; a later header replaces an earlier one.
    QHash<QByteArray, QByteArray> headers;
    QByteArray body; // exactly Content-Length bytes

    // The percent-decoded value of the first query item `key` ("a=1&b" gives
    // "1" for a and "" for b); hasItem tells a missing item from an empty one.
    QByteArray queryValue(const QByteArray &key, bool *hasItem = nullptr) const;
    QByteArray header(const QByteArray &lowerCaseName) const { return headers.value(lowerCaseName); }
};

// Collects the bytes of one connection and splits them into requests:
//   HttpRequestParser parser;               // limits: 16 KiB head, no body
//   switch (parser.feed(socket->readAll())) { case HttpRequestParser::Complete: ... }
// After a Complete request, takeRequest() hands it over and keeps any bytes
// that followed it (a pipelined next request), parsed by the next feed().
class HttpRequestParser
{
public:
    enum State {
        Incomplete, // more bytes are needed
        Complete,   // request() holds a whole request
        Malformed,  // no usable request line, or a bad Content-Length
        TooLarge,   // the head or the announced body exceeds its limit
    };

    static constexpr int kDefaultMaxHeadBytes = 16384;

    // maxHeadBytes: the head, its blank line included, may not be longer.
    // maxBodyBytes: a larger Content-Length makes the request TooLarge.
    explicit HttpRequestParser(int maxHeadBytes = kDefaultMaxHeadBytes, qint64 maxBodyBytes = 0);

    // Appends the bytes and parses as far as they allow. Once Malformed or
    // TooLarge, the state stays so; the caller answers or drops the connection.
    State feed(const QByteArray &bytes);
    State state() const { return m_state; }
    const HttpRequest &request() const { return m_request; }
    // Moves out the complete request and starts on the bytes after it.
    HttpRequest takeRequest();
    // Bytes held but not yet part of a complete request.
    qsizetype bufferedBytes() const { return m_buffer.size(); }

    // The stateless form: the size of the first request in `buffer` (head,
    // blank line and body), 0 when more bytes are needed, -1 when malformed,
    // -2 when over a limit; `out` is filled only for a positive result.
    static qsizetype parse(const QByteArray &buffer, HttpRequest *out, int maxHeadBytes = kDefaultMaxHeadBytes,
                           qint64 maxBodyBytes = 0);
    // The head alone: its size (blank line included) once it is whole, with
    // `out` filled (no body) and `bodyBytes` set to its Content-Length; 0,
    // -1 and -2 as parse() says. For a server that decides on the head
    // whether the body is worth reading.
    static qsizetype parseHead(const QByteArray &buffer, HttpRequest *out, qint64 *bodyBytes,
                               int maxHeadBytes = kDefaultMaxHeadBytes, qint64 maxBodyBytes = 0);

private:
    State parseBuffer();

    int m_maxHeadBytes;
    qint64 m_maxBodyBytes;
    QByteArray m_buffer;
    HttpRequest m_request;
    State m_state = Incomplete;
};

// "OK", "Not Found", …; "Error" for a code it does not know.
QByteArray httpReasonPhrase(int statusCode);

// A whole answer in one buffer: status line, Content-Type, "Cache-Control:
// no-store", Connection, the extra header lines (each ending in "\r\n"),
// Content-Length and the body.
enum class HttpConnection { Close, KeepAlive };
QByteArray httpResponse(int statusCode, const QByteArray &contentType, const QByteArray &body,
                        HttpConnection connection = HttpConnection::Close, const QByteArray &extraHeaderLines = {});
