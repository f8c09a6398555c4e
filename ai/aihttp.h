#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QObject;

// One HTTP exchange with a local AI server under the client's rules: no
// redirect is followed (a POST re-sent elsewhere would carry the screen image
// to another host), a transfer time-out that restarts with every byte, an
// overall deadline that does not (so a trickling server cannot hold a request
// for ever), and a cap on the body, which is read whole (a compressed body
// as it inflates).
struct AiHttpLimits
{
    int transferTimeoutMs = 0;
    int deadlineMs = 0;
    qint64 maxBodyBytes = 0;
};

struct AiHttpOutcome
{
    enum class Result { Ok, Failed, Cancelled };
    Result result = Result::Failed;
    QString error;      // why it failed: the network error text or this side's reason, redacted
    QByteArray body;    // the body; after a failure at most its start
    int httpStatus = 0; // the server's status code; 0 when it never answered
    bool ok() const { return result == Result::Ok; }
};

namespace aihttp {

// Bytes of a failed reply's body kept for the answer.
constexpr int kBodyPreviewBytes = 400;

// Sends a GET, or a POST of JSON when postBody is given. `done` runs once on
// the context's thread when the reply ends, and owns the outcome (its body
// is shared with nothing else); never once the context is gone.
QNetworkReply *send(QNetworkAccessManager *network, const QUrl &url, const QByteArray *postBody,
                    const AiHttpLimits &limits, QObject *context, std::function<void(AiHttpOutcome)> done);
// Ends a running request; its outcome is Cancelled.
void cancel(QNetworkReply *reply);

// Only http and https are fetched; QNetworkAccessManager would also read
// file:// and other schemes.
bool isHttpUrl(const QUrl &url);
// An http(s) URL whose host is a literal loopback address.
bool isLoopbackHttpUrl(const QString &text);
// A URL as it may appear in the log or an answer: no user name or password.
QString shownUrl(const QUrl &url);

} // namespace aihttp
