/*
 * Sends one GET or POST to an AI server under three bounds: Qt's transfer time-out for stalled
 * data, a single-shot deadline for the whole exchange, and a body-size cap watched through
 * download progress; redirects are refused. abortFor marks the reason as a property on the reply
 * before aborting, and outcomeOf reads those marks back on finished to produce Ok, Cancelled or
 * one redacted error text. The done callback runs once, in context's thread, and the reply deletes
 * itself afterwards.
 */
#include "aihttp.h"

#include "app/secrets.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace aihttp {

namespace {

// Why a reply was ended by this side; read back when it finishes, because Qt
// reports every abort, and its own transfer time-out too, as
// OperationCanceledError.
const char kCancelled[] = "tavrelCancelled";
const char kDeadlineHit[] = "tavrelDeadlineHit";
const char kTooLarge[] = "tavrelTooLarge";
// An aborted reply can no longer be read: the start of its body is kept.
const char kBodyPreview[] = "tavrelBodyPreview";

void abortFor(QNetworkReply *reply, const char *reason)
{
    // Before its headers are in, a reply is not open yet and has no body.
    if (reply->isOpen())
        reply->setProperty(kBodyPreview, reply->peek(kBodyPreviewBytes));
    // The mark is set before abort, so it is already there whenever finished is reported.
    reply->setProperty(reason, true);
    reply->abort();
}

QString seconds(int ms)
{
    // 2500 ms reads as "2.5".
    return QString::number(ms / 1000.0);
}

AiHttpOutcome outcomeOf(QNetworkReply *reply, const QUrl &url, const AiHttpLimits &limits)
{
    AiHttpOutcome outcome;
    // One byte past the limit is read so an oversized body shows: with a limit of 1000, 1001 bytes
    // means too large.
    outcome.body = reply->isOpen() ? reply->read(limits.maxBodyBytes + 1) : reply->property(kBodyPreview).toByteArray();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // This side's own marks are checked first, because each of them also appears as
    // OperationCanceledError.
    if (reply->property(kCancelled).toBool()) {
        outcome.result = AiHttpOutcome::Result::Cancelled;
    } else if (reply->property(kDeadlineHit).toBool()) {
        outcome.error = QStringLiteral("timed out: no complete reply within %1 s").arg(seconds(limits.deadlineMs));
    } else if (reply->property(kTooLarge).toBool() || outcome.body.size() > limits.maxBodyBytes) {
        outcome.error = QStringLiteral("reply larger than %1 bytes").arg(limits.maxBodyBytes);
        // Only the preview is kept, so an oversized body is not passed on.
        outcome.body.truncate(kBodyPreviewBytes);
    } else if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Nothing here aborted it: Qt's transfer time-out did.
        outcome.error = QStringLiteral("timed out: no data for %1 s").arg(seconds(limits.transferTimeoutMs));
    } else if (reply->error() != QNetworkReply::NoError) {
        // Qt's text can hold the URL with its user name and password.
        outcome.error =
            reply->errorString().replace(url.toString(), shownUrl(url)).replace(url.toDisplayString(), shownUrl(url));
    } else if (httpStatus >= 300 && httpStatus < 400) {
        // Under the manual redirect policy a 3xx arrives as a reply, e.g. 302 gives "redirect
        // refused (HTTP 302)".
        outcome.error = QStringLiteral("redirect refused (HTTP %1)").arg(httpStatus);
    } else {
        outcome.result = AiHttpOutcome::Result::Ok;
    }
    // Applied after every branch, so no error text leaves unredacted.
    outcome.error = redactSecrets(outcome.error);
    return outcome;
}

} // namespace

QNetworkReply *send(QNetworkAccessManager *network, const QUrl &url, const QByteArray *postBody,
                    const AiHttpLimits &limits, QObject *context, std::function<void(const AiHttpOutcome &)> done)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(limits.transferTimeoutMs);
    // Redirects are not followed, so a 3xx reaches outcomeOf and is refused there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = nullptr;
    if (postBody) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = network->post(request, *postBody);
    } else {
        reply = network->get(request);
    }

    // Parented to the reply, the timer is deleted with it; it fires even while data keeps flowing.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] { abortFor(reply, kDeadlineHit); });
    deadline->start(limits.deadlineMs);
    const qint64 maxBytes = limits.maxBodyBytes;
    // An announced total over the limit aborts before the body arrives; when total is unknown,
    // received still catches it.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64 total) {
        if (received > maxBytes || total > maxBytes)
            abortFor(reply, kTooLarge);
    });
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, url, limits, done = std::move(done)] {
        // deleteLater only schedules deletion, so outcomeOf can still read the reply.
        reply->deleteLater();
        done(outcomeOf(reply, url, limits));
    });
    return reply;
}

void cancel(QNetworkReply *reply)
{
    // A finished reply is left alone, so a late cancel never changes its outcome.
    if (reply && !reply->isFinished())
        abortFor(reply, kCancelled);
}

bool isHttpUrl(const QUrl &url)
{
    // A host is required, so a URL with only a scheme and path fails.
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
    // User name and password are dropped, so the URL can be shown or logged.
    return url.toString(QUrl::RemoveUserInfo);
}

} // namespace aihttp
