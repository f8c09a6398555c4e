// The HTTP request parser and answer writer shared by the application's listeners.
#include "core/httprequestparser.h"

#include <QtTest>

// Checks the one-shot parse, the incremental parser with pipelined requests and failures that
// persist, header and query lookup, and the exact bytes of a written answer.
class TestHttpRequestParser : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void headersAndQuery();
    void feedInPiecesAndPipelined();
    void limitsAreSticky();
    void response_data();
    void response();
};

// Every row parses with a 64-byte head limit and an 8-byte body limit. The head limit counts the
// blank line that ends the head, so 64 bytes with no end yet still ask for more, while 65 are
// refused before any end arrives.
void TestHttpRequestParser::parse_data()
{
    // result: bytes used, 0 need more, -1 malformed, -2 over a limit (head 64 bytes, body 8 bytes here).
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");

    // The query is cut off the path: the row expects /a, not /a?t=1.
    const QByteArray get = "GET /a?t=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    QTest::addRow("whole GET") << get << int(get.size()) << QByteArray("GET") << QByteArray("/a") << QByteArray();
    // Bytes after the first request are left out of the result, so the caller can keep them for
    // the next parse.
    QTest::addRow("GET and the start of the next")
        << get + "GET /b" << int(get.size()) << QByteArray("GET") << QByteArray("/a") << QByteArray();
    QTest::addRow("no blank line yet") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << 0 << QByteArray()
                                       << QByteArray() << QByteArray();
    QTest::addRow("64 bytes without an end")
        << QByteArray(64, 'a') << 0 << QByteArray() << QByteArray() << QByteArray();
    QTest::addRow("65 bytes without an end")
        << QByteArray(65, 'a') << -2 << QByteArray() << QByteArray() << QByteArray();
    // "GET / HTTP/1.1\r\nX: " is 19 bytes, so 41 x's and the closing 4 bytes make exactly 64. The
    // next row's 42 make 65.
    const QByteArray exact = "GET / HTTP/1.1\r\nX: " + QByteArray(64 - 23, 'x') + "\r\n\r\n";
    QTest::addRow("head of exactly the limit") << exact << 64 << QByteArray("GET") << QByteArray("/") << QByteArray();
    QTest::addRow("head one over the limit, end included")
        << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(64 - 22, 'x') + "\r\n\r\n") << -2 << QByteArray()
        << QByteArray() << QByteArray();
    // A request line of method and target alone is accepted: 5 bytes of line plus 4 of terminator
    // give 9.
    QTest::addRow("request line without version")
        << QByteArray("GET /\r\n\r\n") << 9 << QByteArray("GET") << QByteArray("/") << QByteArray();
    QTest::addRow("request line of one word")
        << QByteArray("GARBAGE\r\n\r\n") << -1 << QByteArray() << QByteArray() << QByteArray();
    QTest::addRow("empty head") << QByteArray("\r\n\r\n") << -1 << QByteArray() << QByteArray() << QByteArray();
    const QByteArray post = "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    QTest::addRow("body by Content-Length")
        << post + "extra" << int(post.size()) << QByteArray("POST") << QByteArray("/c") << QByteArray("hello");
    QTest::addRow("body still arriving") << post.chopped(1) << 0 << QByteArray() << QByteArray() << QByteArray();
    const QByteArray full = "POST /c HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678";
    QTest::addRow("body of exactly the limit")
        << full << int(full.size()) << QByteArray("POST") << QByteArray("/c") << QByteArray("12345678");
    // A declared length over the body limit is refused from the head alone, before any body
    // arrives. A negative length, or one that is not all digits, is malformed rather than too
    // large.
    QTest::addRow("body one over the limit") << QByteArray("POST /c HTTP/1.1\r\nContent-Length: 9\r\n\r\n") << -2
                                             << QByteArray() << QByteArray() << QByteArray();
    QTest::addRow("negative Content-Length") << QByteArray("POST /c HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << -1
                                             << QByteArray() << QByteArray() << QByteArray();
    QTest::addRow("Content-Length not a number") << QByteArray("POST /c HTTP/1.1\r\nContent-Length: 5x\r\n\r\n") << -1
                                                 << QByteArray() << QByteArray() << QByteArray();
}

// A fresh request per row. For results of zero or below, the empty expectations show that method,
// path and body stay unset.
void TestHttpRequestParser::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, result);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    HttpRequest request;
    QCOMPARE(HttpRequestParser::parse(bytes, &request, 64, 8), qsizetype(result));
    QCOMPARE(request.method, method);
    QCOMPARE(request.path, path);
    QCOMPARE(request.body, body);
}

void TestHttpRequestParser::headersAndQuery()
{
    HttpRequest request;
    const QByteArray bytes = "GET /cam?t=ab%20c&flag&a=1&a=2&empty= HTTP/1.1\r\n"
                             "Host: one\r\n"
                             "X-Thing :  spaced value \r\n"
                             "no colon here\r\n"
                             ": no name\r\n"
                             "HOST: two\r\n\r\n";
    // Lines with no colon or no name are skipped without failing the parse. Names that differ only
    // in case collapse into one entry, so only host and x-thing remain, and names and values lose
    // their surrounding spaces.
    QVERIFY(HttpRequestParser::parse(bytes, &request) > 0);
    QCOMPARE(request.target, QByteArray("/cam?t=ab%20c&flag&a=1&a=2&empty="));
    QCOMPARE(request.version, QByteArray("HTTP/1.1"));
    QCOMPARE(request.header("host"), QByteArray("two")); // names fold case; the later one wins
    QCOMPARE(request.header("x-thing"), QByteArray("spaced value"));
    QCOMPARE(request.headers.size(), 2);
    bool has = false;
    // Values are percent-decoded. A key with no equals sign or an empty value still reports
    // present through has. For a repeated key the first value wins.
    QCOMPARE(request.queryValue("t", &has), QByteArray("ab c"));
    QVERIFY(has);
    QCOMPARE(request.queryValue("flag", &has), QByteArray());
    QVERIFY(has);
    QCOMPARE(request.queryValue("empty", &has), QByteArray());
    QVERIFY(has);
    QCOMPARE(request.queryValue("a"), QByteArray("1"));
    QCOMPARE(request.queryValue("missing", &has), QByteArray());
    QVERIFY(!has);

    HttpRequest bare;
    // The same object is parsed twice, so the second parse must reset hasQuery: a lone ? sets it
    // with an empty query, and no ? clears it.
    QVERIFY(HttpRequestParser::parse("GET /?\r\n\r\n", &bare) > 0);
    QVERIFY(bare.hasQuery);
    QVERIFY(bare.query.isEmpty());
    QVERIFY(HttpRequestParser::parse("GET /\r\n\r\n", &bare) > 0);
    QVERIFY(!bare.hasQuery);
}

void TestHttpRequestParser::feedInPiecesAndPipelined()
{
    const QByteArray first = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    const QByteArray second = "GET /b HTTP/1.1\r\n\r\n";
    // The first request is fed one byte per call, so every split point in its head and body must
    // answer Incomplete.
    HttpRequestParser parser(HttpRequestParser::kDefaultMaxHeadBytes, 16);
    for (qsizetype i = 0; i + 1 < first.size(); ++i)
        QCOMPARE(parser.feed(first.mid(i, 1)), HttpRequestParser::Incomplete);
    // The last byte of the first request arrives with the whole second one.
    QCOMPARE(parser.feed(first.right(1) + second), HttpRequestParser::Complete);
    QCOMPARE(parser.request().body, QByteArray("xyz"));
    // Only the completed request leaves the buffer. Taking it parses what is left, so the state is
    // Complete again before the second is taken.
    QCOMPARE(parser.bufferedBytes(), second.size());
    const HttpRequest a = parser.takeRequest();
    QCOMPARE(a.path, QByteArray("/a"));
    QCOMPARE(parser.state(), HttpRequestParser::Complete);
    QCOMPARE(parser.takeRequest().path, QByteArray("/b"));
    QCOMPARE(parser.state(), HttpRequestParser::Incomplete);
    QCOMPARE(parser.bufferedBytes(), 0);
}

void TestHttpRequestParser::limitsAreSticky()
{
    HttpRequestParser parser(32);
    QCOMPARE(parser.feed(QByteArray(33, 'a')), HttpRequestParser::TooLarge);
    // Nothing that follows revives the connection or grows the buffer.
    QCOMPARE(parser.feed("\r\n\r\n"), HttpRequestParser::TooLarge);
    // Still 33 bytes: input fed after a failure is not appended.
    QCOMPARE(parser.bufferedBytes(), 33);
    HttpRequestParser bad;
    // A head that begins with the blank line is malformed, and the valid request behind it does
    // not recover the parser.
    QCOMPARE(bad.feed("\r\n\r\nGET / HTTP/1.1\r\n\r\n"), HttpRequestParser::Malformed);
    QCOMPARE(bad.feed("more"), HttpRequestParser::Malformed);
}

void TestHttpRequestParser::response_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");
    // Headers come in a fixed order: status line, Content-Type, Cache-Control, Connection, any
    // extra text, then Content-Length, which counts body bytes.
    QTest::addRow("404 closing") << 404 << false << QByteArray() << QByteArray("not found")
                                 << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                                               "Cache-Control: no-store\r\nConnection: close\r\n"
                                               "Content-Length: 9\r\n\r\nnot found");
    // The extra text brings its own CRLF and is copied in as it is. A 204 still gets
    // Content-Length: 0.
    QTest::addRow("204 kept open, extra header")
        << 204 << true << QByteArray("X-Need-Key: 1\r\n") << QByteArray()
        << QByteArray("HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n"
                      "Cache-Control: no-store\r\nConnection: keep-alive\r\nX-Need-Key: 1\r\n"
                      "Content-Length: 0\r\n\r\n");
    // A code with no known reason phrase is written as Error. The length is the body's byte count:
    // 2 for the one accented character in UTF-8.
    QTest::addRow("unknown code") << 299 << false << QByteArray() << QByteArray("é")
                                  << QByteArray("HTTP/1.1 299 Error\r\nContent-Type: text/plain\r\n"
                                                "Cache-Control: no-store\r\nConnection: close\r\n"
                                                "Content-Length: 2\r\n\r\né");
}

void TestHttpRequestParser::response()
{
    QFETCH(int, code);
    QFETCH(bool, keepAlive);
    QFETCH(QByteArray, extra);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    QCOMPARE(
        httpResponse(code, "text/plain", body, keepAlive ? HttpConnection::KeepAlive : HttpConnection::Close, extra),
        expected);
}

QTEST_APPLESS_MAIN(TestHttpRequestParser)
#include "tst_httprequestparser.moc"
