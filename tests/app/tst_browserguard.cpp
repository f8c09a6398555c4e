// The browser-source request rules, as a table of request and page addresses.

#include "app/browserguardinterceptor.h"

#include <QtTest>

class TestBrowserGuard : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives a request address, the address of the page that made it (empty when there is
    // none) and whether the guard must block it. Row names spell out the case, so a failing row
    // says which rule broke.
    void blockedRequest_data();
    void blockedRequest();
    void localHost_data();
    void localHost();
};

void TestBrowserGuard::blockedRequest_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("blocked");

    const QString internet = QStringLiteral("https://example.com/overlay.html");
    const QString localPage = QStringLiteral("http://localhost:3000/index.html");
    const QString filePage = QStringLiteral("file:///home/user/overlay.html");

    // Our own servers and the AI's default ports, on every spelling of this machine.
    QTest::addRow("localhost viewer port") << "http://localhost:8080/" << internet << true;
    // Each blocked port is paired with a row on the same host with another port, which passes. The
    // guard therefore judges the port and not the host alone.
    QTest::addRow("localhost other port") << "http://localhost:3000/" << internet << false;
    QTest::addRow("127.0.0.2 obs-websocket port") << "ws://127.0.0.2:4455/" << internet << true;
    QTest::addRow("127.0.0.2 other port") << "http://127.0.0.2:5000/" << internet << false;
    QTest::addRow("[::1] obs-websocket port") << "ws://[::1]:4455/" << internet << true;
    QTest::addRow("[::1] other port") << "http://[::1]:5000/" << internet << false;
    // app.localhost counts as this machine but localhost.example does not. A name counts as local
    // only when localhost is the whole name or its last label, as the localHost rows below also
    // check.
    QTest::addRow("app.localhost") << "http://app.localhost:8080/" << internet << true;
    QTest::addRow("localhost.example is a name") << "http://localhost.example:8080/" << internet << false;
    // These rows give the host in other spellings: upper case, percent-encoded, or a single
    // integer. Each must still be blocked, so spelling alone does not get a request past the
    // guard.
    QTest::addRow("upper-case host") << "http://LOCALHOST:11434/api/tags" << internet << true;
    QTest::addRow("percent-encoded host") << "http://%6c%6fcalhost:1234/" << internet << true;
    QTest::addRow("integer IPv4 form") << "http://2130706433:8765/" << internet << true;
    // A blocked port is blocked whatever the scheme: https here, as ws and http are above.
    QTest::addRow("phone camera https") << "https://127.0.0.1:8443/" << internet << true;
    // A page on this machine, or a local file, gets no exception for the blocked ports, so the
    // port rule does not depend on the page.
    QTest::addRow("local page, own port") << "http://127.0.0.1:8444/" << localPage << true;
    QTest::addRow("file page, own port") << "http://localhost:17493/" << filePage << true;
    // With no port in the URL, the scheme's default is used, and neither 443 nor 80 is blocked. An
    // explicit 443 on ws passes too, so the number that matters is the port given, not the scheme.
    QTest::addRow("wss without port is 443") << "wss://localhost/" << internet << false;
    QTest::addRow("http without port is 80") << "http://localhost/" << internet << false;
    QTest::addRow("explicit 443 on ws") << "ws://localhost:443/" << internet << false;
    QTest::addRow("4444 on localhost") << "http://localhost:4444/" << internet << true;
    QTest::addRow("4445 on localhost") << "http://localhost:4445/" << internet << true;

    // The unspecified address and IPv4-mapped loopback reach this machine too.
    QTest::addRow("0.0.0.0 viewer port") << "http://0.0.0.0:8080/" << internet << true;
    QTest::addRow("0.0.0.0 other port") << "http://0.0.0.0:3000/" << internet << false;
    QTest::addRow("[::] viewer port") << "http://[::]:8080/" << internet << true;
    QTest::addRow("IPv4-mapped loopback") << "http://[::ffff:127.0.0.1]:8765/" << internet << true;
    QTest::addRow("IPv4-mapped loopback, hex") << "http://[::ffff:7f00:2]:4455/" << internet << true;
    QTest::addRow("trailing-dot localhost") << "http://localhost.:8080/" << internet << true;

    // Private addresses: only literal ones, and only from internet pages.
    QTest::addRow("192.168 from internet page") << "https://192.168.1.20/" << internet << true;
    QTest::addRow("192.168 from local page") << "https://192.168.1.20/" << localPage << false;
    QTest::addRow("192.168 from loopback page") << "https://192.168.1.20/"
                                                << "http://127.0.0.1:9000/" << false;
    QTest::addRow("192.168 from file page") << "https://192.168.1.20/" << filePage << false;
    QTest::addRow("10/8") << "http://10.1.2.3/" << internet << true;
    QTest::addRow("172.16/12 low end") << "http://172.16.0.1/" << internet << true;
    QTest::addRow("172.16/12 high end") << "http://172.31.255.255/" << internet << true;
    QTest::addRow("172.32 is public") << "http://172.32.0.1/" << internet << false;
    QTest::addRow("link-local IPv4") << "http://169.254.169.254/latest/meta-data" << internet << true;
    QTest::addRow("link-local IPv6") << "http://[fe80::1]/" << internet << true;
    QTest::addRow("unique local IPv6") << "http://[fd12:3456::1]/" << internet << true;
    QTest::addRow("unique local IPv6 fc00") << "http://[fc00::1]/" << internet << true;
    QTest::addRow("IPv4-mapped private") << "http://[::ffff:192.168.1.20]/" << internet << true;
    QTest::addRow("public IPv4") << "http://8.8.8.8/" << internet << false;
    QTest::addRow("public IPv6") << "http://[2001:db8::1]/" << internet << false;
    // Only literal addresses are judged. A name passes even when it might lead to a private
    // machine.
    QTest::addRow("name of a private host") << "http://nas.lan/" << internet << false;
    // An internet page fetching its own address is the baseline that must pass.
    QTest::addRow("internet page loads itself") << internet << internet << false;

    // Local files only from local files.
    QTest::addRow("file from file page") << "file:///home/user/logo.png" << filePage << false;
    // A file request is blocked from any page that is not itself a file, including no page at all.
    QTest::addRow("file from internet page") << "file:///etc/passwd" << internet << true;
    QTest::addRow("file from local page") << "file:///etc/passwd" << localPage << true;
    QTest::addRow("file with no page") << "file:///etc/passwd" << QString() << true;

    // Web schemes only.
    QTest::addRow("data") << "data:text/plain,hello" << internet << false;
    QTest::addRow("blob") << "blob:https://example.com/0b8f7e4e" << internet << false;
    QTest::addRow("about") << "about:blank" << internet << true;
    QTest::addRow("chrome") << "chrome://gpu" << internet << true;
    QTest::addRow("ftp") << "ftp://example.com/file" << internet << true;
    QTest::addRow("javascript") << "javascript:alert(1)" << internet << true;
    QTest::addRow("qrc") << "qrc:/assets/premium/icons/icon-256.png" << internet << true;
    QTest::addRow("no scheme") << "//example.com/x" << internet << true;
}

// Both strings go through QUrl, so an empty page becomes an empty QUrl. The check is called
// directly, with no web engine involved.
void TestBrowserGuard::blockedRequest()
{
    QFETCH(QString, request);
    QFETCH(QString, page);
    QFETCH(bool, blocked);
    QCOMPARE(BrowserGuardInterceptor::isBlockedRequest(QUrl(request), QUrl(page)), blocked);
}

void TestBrowserGuard::localHost_data()
{
    // Hosts are given bare, as a URL's host part would be, with IPv6 both bracketed and
    // unbracketed.
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("local");
    QTest::addRow("localhost") << "localhost" << true;
    QTest::addRow("mixed case") << "LocalHost" << true;
    QTest::addRow("subdomain") << "app.localhost" << true;
    QTest::addRow("trailing dot") << "localhost." << true;
    QTest::addRow("prefix only") << "localhost.example" << false;
    QTest::addRow("suffix without dot") << "notlocalhost" << false;
    QTest::addRow("top of 127/8") << "127.255.255.255" << true;
    QTest::addRow("just outside 127/8") << "128.0.0.1" << false;
    QTest::addRow("bracketed ::1") << "[::1]" << true;
    QTest::addRow("bare ::1") << "::1" << true;
    QTest::addRow("unspecified IPv4") << "0.0.0.0" << true;
    QTest::addRow("unspecified IPv6") << "::" << true;
    // An IPv4-mapped address is local only when the mapped IPv4 address is.
    QTest::addRow("IPv4-mapped loopback") << "::ffff:127.0.0.1" << true;
    QTest::addRow("IPv4-mapped public") << "::ffff:8.8.8.8" << false;
    // A private address is not local; the request table handles those by the page that asks
    // instead.
    QTest::addRow("private address") << "192.168.1.1" << false;
    // An empty host is not local.
    QTest::addRow("empty") << "" << false;
    QTest::addRow("name") << "example.com" << false;
}

void TestBrowserGuard::localHost()
{
    QFETCH(QString, host);
    QFETCH(bool, local);
    QCOMPARE(BrowserGuardInterceptor::isLocalHost(host), local);
}

QTEST_GUILESS_MAIN(TestBrowserGuard)
#include "tst_browserguard.moc"
