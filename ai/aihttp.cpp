#include "ai/aihttp.h"

#include "core/cappedreply.h"
#include "core/secrets.h"

#include <QHostAddress>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace aihttp {

namespace {

// Why a reply was ended by this side; read back when it finishes, because Qt
// reports every abort, and its own transfer time-out too, as
// OperationCanceledError.
const char kCancelled[] = "tavrelCancelled";
const char kDeadlineHit[] = "tavrelDeadlineHit";

// A request body that can be read once and never rewound. Qt's HTTP layer
// sends a request again, POSTs included, when the connection closes before
// the reply begins (meant for a kept-alive connection the server had just
// dropped); a server that takes a chat request and then drops the connection
// would get it twice, and run the model twice. A body Qt cannot rewind is
// never sent again: the request fails with ContentReSendError instead.
class OneShotBody : public QIODevice
{
public:
    explicit OneShotBody(const QByteArray &bytes) : m_bytes(bytes) { open(ReadOnly | Unbuffered); }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override { return m_bytes.size() - m_readBytes; }
    qint64 size() const override { return m_bytes.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, qint64(m_bytes.size()) - m_readBytes);
        std::memcpy(data, m_bytes.constData() + m_readBytes, size_t(count));
        m_readBytes += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    qint64 m_readBytes = 0;
};

void abortFor(QNetworkReply *reply, const char *reason)
{
    // What was read so far stays with the reply's body reader.
    CappedReplyBody::of(reply)->body();
    reply->setProperty(reason, true);
    reply->abort();
}

QString seconds(int ms)
{
    return QString::number(ms / 1000.0);
}

// The compression a reply came in ("gzip"), as a short word; empty when none.
QString contentEncoding(const QNetworkReply *reply)
{
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    const bool word = std::all_of(encoding.cbegin(), encoding.cend(),
                                  [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    return word && encoding != "identity" ? QString::fromLatin1(encoding.left(16)) : QString();
}

AiHttpOutcome outcomeOf(QNetworkReply *reply, const QUrl &url, const AiHttpLimits &limits)
{
    AiHttpOutcome outcome;
    CappedReplyBody *reader = CappedReplyBody::of(reply);
    // Handed over, not shared: a body of megabytes is freed as soon as it
    // has been read, not when the reply goes.
    outcome.body = reader->takeBody();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.httpStatus = httpStatus;
    const bool endedHere = reply->property(kCancelled).toBool() || reply->property(kDeadlineHit).toBool();
    // A copy of the start, so the megabytes it was cut from go now.
    if (endedHere || reader->tooLarge())
        outcome.body = outcome.body.left(kBodyPreviewBytes);
    if (reply->property(kCancelled).toBool()) {
        outcome.result = AiHttpOutcome::Result::Cancelled;
    } else if (reply->property(kDeadlineHit).toBool()) {
        outcome.error = QStringLiteral("timed out: no complete reply within %1 s").arg(seconds(limits.deadlineMs));
    } else if (reader->tooLarge()) {
        outcome.error = QStringLiteral("the AI server sent a reply larger than %1 bytes").arg(limits.maxBodyBytes);
    } else if (reply->error() == QNetworkReply::UnknownContentError && httpStatus < 400 &&
               !contentEncoding(reply).isEmpty()) {
        // A body that could not be inflated: Qt's own text for it names no reason.
        outcome.error =
            QStringLiteral("the AI server sent a %1 reply that could not be decoded").arg(contentEncoding(reply));
    } else if (httpStatus >= 300 && httpStatus < 400) {
        // A 307 or 308 asks for the body again: Qt reports the one-shot body
        // it cannot send twice before it looks at the redirect policy.
        outcome.error = QStringLiteral("redirect refused (HTTP %1)").arg(httpStatus);
    } else if (reply->error() == QNetworkReply::ContentReSendError ||
               (reply->error() == QNetworkReply::RemoteHostClosedError && httpStatus == 0 &&
                reply->operation() == QNetworkAccessManager::PostOperation)) {
        // Depending on when the close is seen, Qt reports a POST it could not
        // send again either way; the operator sees one text for both.
        outcome.error =
            httpStatus > 0 ? QStringLiteral("HTTP %1 asked for the request again; it is not sent twice").arg(httpStatus)
                           : QStringLiteral("connection closed without a reply (the request is not sent twice)");
    } else if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Nothing here aborted it: Qt's transfer time-out did.
        outcome.error = QStringLiteral("timed out: no data for %1 s").arg(seconds(limits.transferTimeoutMs));
    } else if (reply->error() != QNetworkReply::NoError) {
        // Qt's text can hold the URL with its user name and password.
        outcome.error =
            reply->errorString().replace(url.toString(), shownUrl(url)).replace(url.toDisplayString(), shownUrl(url));
    } else {
        outcome.result = AiHttpOutcome::Result::Ok;
    }
    outcome.error = redactSecrets(outcome.error);
    return outcome;
}

} // namespace

QNetworkReply *send(QNetworkAccessManager *network, const QUrl &url, const QByteArray *postBody,
                    const AiHttpLimits &limits, QObject *context, std::function<void(AiHttpOutcome)> done)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(limits.transferTimeoutMs);
    // The cap counts a compressed reply's inflated bytes.
    CappedReplyBody::prepare(request);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = nullptr;
    if (postBody) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // Streamed from the one-shot body as it is, not copied into a buffer
        // Qt could rewind.
        request.setHeader(QNetworkRequest::ContentLengthHeader, postBody->size());
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        // Qt answers a server's 401 by sending the request again with the
        // URL's credentials, which a one-shot body cannot be: they go with
        // the first and only sending.
        if (!url.userName().isEmpty())
            request.setRawHeader("Authorization",
                                 "Basic " + (url.userName() + u':' + url.password()).toUtf8().toBase64());
        auto *body = new OneShotBody(*postBody);
        reply = network->post(request, body);
        body->setParent(reply);
    } else {
        reply = network->get(request);
    }

    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] { abortFor(reply, kDeadlineHit); });
    deadline->start(limits.deadlineMs);
    // Read as it arrives and cut at the cap, however fast the server sends.
    CappedReplyBody::attach(reply, limits.maxBodyBytes);
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, url, limits, done = std::move(done)] {
        reply->deleteLater();
        done(outcomeOf(reply, url, limits));
    });
    return reply;
}

void cancel(QNetworkReply *reply)
{
    if (reply && !reply->isFinished())
        abortFor(reply, kCancelled);
}

bool isHttpUrl(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

bool isLoopbackHttpUrl(const QString &text)
{
    const QUrl url(text);
    QHostAddress address;
    return isHttpUrl(url) && address.setAddress(url.host()) && address.isLoopback();
}

QString shownUrl(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

} // namespace aihttp
