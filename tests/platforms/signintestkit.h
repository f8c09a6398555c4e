#pragma once

// What the sign-in tests share: a private data and key folder, the consent
// walked through with plain HTTP (the provider's 302 followed to the loopback
// listener), and a watch over every message the process writes, which must
// never hold a token, a code or the client secret.

#include "platforms/oauthtokenfile.h"
#include "tests/oauthstandin.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

namespace signintest {

// Every message of the run, to be searched for secrets at its end.
class MessageWatch
{
public:
    static void install() { s_previous = qInstallMessageHandler(&MessageWatch::handle); }
    static QStringList messages()
    {
        QMutexLocker lock(&s_mutex);
        return s_messages;
    }
    // The messages written through one logging category, in order.
    static QStringList fromCategory(const QString &category)
    {
        QMutexLocker lock(&s_mutex);
        QStringList found;
        for (qsizetype i = 0; i < s_messages.size(); ++i) {
            if (s_categories.at(i) == category)
                found << s_messages.at(i);
        }
        return found;
    }
    // The first message that holds one of the secrets, or empty.
    static QString leak(const QStringList &secrets)
    {
        const QStringList all = messages();
        for (const QString &message : all) {
            for (const QString &secret : secrets) {
                if (secret.size() >= 4 && message.contains(secret))
                    return message;
            }
        }
        return {};
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            QMutexLocker lock(&s_mutex);
            s_messages << message;
            s_categories << QString::fromLatin1(context.category ? context.category : "");
        }
        if (s_previous)
            s_previous(type, context, message);
    }
    static inline QMutex s_mutex;
    static inline QStringList s_messages;
    static inline QStringList s_categories; // one for each message
    static inline QtMessageHandler s_previous = nullptr;
};

// Application data and the data-protection key in a folder of the test's
// own. Without a session bus the key lives in a key file.
class PrivateFolders
{
public:
    PrivateFolders()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(m_root.path()) + "/no-bus");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_root.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_root.filePath(QStringLiteral("data"))));
        qputenv("TAVREL_TEST_NO_VAULTKIN", "1");
        QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
    }
    bool isValid() const { return m_root.isValid(); }
    QString root() const { return m_root.path(); }
    static QString dataFolder() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }
    static QString tokenPath(OAuthTokenFile::Service service)
    {
        return dataFolder() + u'/' + OAuthTokenFile::fileName(service);
    }

private:
    QTemporaryDir m_root;
};

// What a browser reads of the page a sign-in hands it in place of the
// consent page's address (host/forwardingpage.h): the address its refresh
// leads on to. Empty when `url` is not such a page.
inline QUrl forwardedAddress(const QUrl &url)
{
    if (!url.isLocalFile())
        return {};
    QFile page(url.toLocalFile());
    if (!page.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression refresh(
        QStringLiteral(R"re(<meta http-equiv="refresh" content="0;url=([^"]*)">)re"));
    const QRegularExpressionMatch match = refresh.match(QString::fromUtf8(page.readAll()));
    if (!match.hasMatch())
        return {};
    QString address = match.captured(1);
    address.replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&#39;"), QLatin1String("'"))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
    return QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode);
}

// The query items of a URL, names and fully decoded values, in order.
inline QList<QPair<QString, QString>> queryItems(const QUrl &url)
{
    return QUrlQuery(url).queryItems(QUrl::FullyDecoded);
}
inline QString queryValue(const QUrl &url, const QString &name)
{
    return QUrlQuery(url).queryItemValue(name, QUrl::FullyDecoded);
}

struct Page
{
    int status = 0;
    QByteArray body;
    QUrl finalUrl;
};

// GET with redirects followed, as a browser would; bounded in time.
inline Page fetch(const QUrl &url, int timeoutMs = 10000)
{
    QNetworkAccessManager network;
    network.setTransferTimeout(timeoutMs);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs + 1000, &loop, &QEventLoop::quit);
    loop.exec();
    Page page;
    page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    page.body = reply->readAll();
    page.finalUrl = reply->url();
    return page;
}

// The consent page of the provider answers with its 302 to the listener,
// whose page comes back.
inline Page consent(const QUrl &authorizeUrl)
{
    return fetch(authorizeUrl);
}

// Whether something accepts connections on 127.0.0.1 at the port.
inline bool accepts(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(2000);
}

inline bool writeTokens(OAuthTokenFile::Service service, const OAuthTokens &tokens)
{
    return OAuthTokenFile::save(PrivateFolders::tokenPath(service), service, tokens);
}

inline OAuthTokens readTokens(OAuthTokenFile::Service service)
{
    OAuthTokens tokens;
    OAuthTokenFile::load(PrivateFolders::tokenPath(service), tokens);
    return tokens;
}

// The set-up a sign-in test case shares around its provider's stand-in (kept
// by the test, which reads it by the provider's name): private folders, a
// browser that only records what it is handed (the test object's slot
// `openUrl` calls `browse`: a sign-in's page goes to `m_pages`, the address
// the page leads to, or any other URL, to `m_opened`), a fresh stand-in each
// test whose
// notes against the client fail that test, and a last look over every message
// of the run for the secrets all the stand-ins issued.
class SignInCase
{
protected:
    // initTestCase: false when the private folders could not be made.
    bool startCase(QObject *browser)
    {
        MessageWatch::install();
        m_folders = std::make_unique<PrivateFolders>();
        for (const QString &scheme : kBrowserSchemes)
            QDesktopServices::setUrlHandler(scheme, browser, "openUrl");
        return m_folders->isValid();
    }
    void browse(const QUrl &url)
    {
        if (url.isLocalFile())
            m_pages.append(url);
        m_opened.append(url.isLocalFile() ? forwardedAddress(url) : url);
    }
    // cleanupTestCase: the first message holding a secret, or empty.
    QString endCase()
    {
        for (const QString &scheme : kBrowserSchemes)
            QDesktopServices::unsetUrlHandler(scheme);
        return MessageWatch::leak(m_allSecrets);
    }
    // init: a fresh stand-in (false when it cannot listen: see its
    // errorString), no validation at start, no token file, nothing opened.
    // The test then points the client at the stand-in.
    template <typename StandIn> bool startTest(std::unique_ptr<StandIn> &standIn, OAuthTokenFile::Service service)
    {
        standIn = std::make_unique<StandIn>();
        if (!standIn->listen())
            return false;
        qputenv("TAVREL_TEST_NO_AUTOVALIDATE", "1");
        QFile::remove(PrivateFolders::tokenPath(service));
        m_opened.clear();
        m_pages.clear();
        return true;
    }
    // cleanup: the stand-in's secrets kept for the last look, the stand-in
    // gone; what it noted against the client.
    template <typename StandIn> QStringList endTest(std::unique_ptr<StandIn> &standIn)
    {
        m_allSecrets << standIn->secrets();
        const QStringList violations = standIn->violations();
        standIn.reset();
        return violations;
    }
    // startSignIn, then the consent in the stand-in; the listener's page
    // (status 0 when the browser was not handed exactly one URL).
    template <typename Auth> Page signInWithConsent(Auth &auth)
    {
        m_opened.clear();
        if (!auth.startSignIn() || m_opened.size() != 1)
            return {};
        return consent(m_opened.first());
    }

    std::unique_ptr<PrivateFolders> m_folders;
    QList<QUrl> m_opened;
    QList<QUrl> m_pages;
    QStringList m_allSecrets;

private:
    static inline const QString kBrowserSchemes[] = {QStringLiteral("http"), QStringLiteral("https"),
                                                     QStringLiteral("file")};
};

// A sign-in of the stand-in's account as an earlier run stored it, written to
// the token file; false when it could not be written.
inline bool storeEarlierSignIn(OAuthStandIn &standIn, OAuthTokenFile::Service service, const QStringList &scopes,
                               bool withRefreshToken, qint64 expiresAt, const QString &displayName)
{
    const OAuthStandIn::Issued issued = standIn.issueTokens(scopes, withRefreshToken);
    OAuthTokens tokens;
    tokens.accessToken = issued.accessToken;
    tokens.refreshToken = issued.refreshToken;
    tokens.userId = standIn.account().userId;
    tokens.login = standIn.account().login;
    tokens.displayName = displayName;
    tokens.scopes = scopes;
    tokens.expiresAt = expiresAt;
    return writeTokens(service, tokens);
}

} // namespace signintest
