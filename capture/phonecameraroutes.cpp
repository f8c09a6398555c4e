// PhoneCamera: the answers of the phone's HTTP routes.
#include "capture/phonecamera.h"

#include "core/constanttime.h"
#include "core/httprequestparser.h"
#include "core/logcategories.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <algorithm>

namespace {
// The remote-control actions the phone may ask for; everything else is refused.
const QList<QByteArray> &allowedRemoteActions()
{
    // handleRequest compares the query value "a" against this list byte for byte, so case or extra
    // characters make it refused.
    static const QList<QByteArray> actions{"layout", "record", "mask", "keyframe"};
    return actions;
}

constexpr int kMaxRemoteValueChars = 64;
} // namespace

QByteArray PhoneCamera::cameraPage()
{
    // Compiled in and never changed: read once.
    static const QByteArray page = [] {
        // If the resource cannot be opened, the page is empty and /cam answers 200 with an empty
        // body on every request.
        QFile file(QStringLiteral(":/capture/web/phonecam.html"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return page;
}

void PhoneCamera::writeResponse(QTcpSocket *socket, int code, const QByteArray &contentType, const QByteArray &body,
                                const QByteArray &extraHeaderLines)
{
    // A socket that has gone takes the write as a no-op.
    socket->write(httpResponse(code, contentType, body, HttpConnection::KeepAlive, extraHeaderLines));
}

bool PhoneCamera::takeRemoteActionAllowance()
{
    // This is a token bucket. The allowance grows by one for every kRemoteActionRefillMs that has
    // passed, up to kRemoteActionBurst. On the first call the timestamp is still 0, so the refill
    // is skipped. As an example, with a 1000 ms refill, an empty allowance holds 0.5 after 500 ms,
    // and the action is refused.
    const qint64 now = nowMs();
    if (m_remoteActionRefilledMs != 0)
        m_remoteActionAllowance =
            std::min<double>(kRemoteActionBurst,
                             m_remoteActionAllowance + double(now - m_remoteActionRefilledMs) / kRemoteActionRefillMs);
    // The time moves on even when the action is refused. The fraction already earned stays in the
    // allowance, so refused calls lose no credit.
    m_remoteActionRefilledMs = now;
    if (m_remoteActionAllowance < 1)
        return false;
    m_remoteActionAllowance -= 1;
    return true;
}

void PhoneCamera::handleRequest(QTcpSocket *socket, const PhoneRequest &request)
{
    // The token is checked once, in constant time, and the result serves every route below.
    const bool tokenMatches = constantTimeEquals(request.query.value("t"), m_token);
    const QByteArray &method = request.method;
    const QByteArray &path = request.path;

    if (method == "GET" && path == "/cam") {
        if (tokenMatches)
            writeResponse(socket, 200, "text/html; charset=utf-8", cameraPage());
        else
            writeResponse(socket, 403, "text/plain",
                          "This pairing link has expired. Scan the QR code in TavrelStream again.");
    } else if (method == "POST" && path == "/cam/chunk") {
        if (!tokenMatches)
            writeResponse(socket, 403, "text/plain", "bad token");
        else if (request.body.isEmpty())
            writeResponse(socket, 400, "text/plain", "empty chunk");
        else
            takeChunk(socket, request);
    } else if (path == "/cam/state") {
        // Any method is accepted here, not only GET.
        if (tokenMatches)
            writeResponse(socket, 200, "application/json",
                          QJsonDocument(QJsonObject::fromVariantMap(m_remoteState)).toJson(QJsonDocument::Compact));
        else
            writeResponse(socket, 403, "text/plain", "bad token");
    } else if (method == "POST" && path == "/cam/control") {
        // The action is read before the token check, but it is used only after the check passes.
        const QByteArray action = request.query.value("a");
        if (!tokenMatches) {
            writeResponse(socket, 403, "text/plain", "bad token");
        } else if (!allowedRemoteActions().contains(action)) {
            writeResponse(socket, 400, "text/plain", "action not allowed from the phone");
        } else if (!takeRemoteActionAllowance()) {
            qCInfo(lcPhone, "phone camera: remote action \"%s\" refused: over %d at once, then one every %lld ms",
                   action.constData(), kRemoteActionBurst, static_cast<long long>(kRemoteActionRefillMs));
            writeResponse(socket, 429, "text/plain", "too many actions; try again in a second");
        } else {
            // Answered first: the receiver may stop the server.
            writeResponse(socket, 204, "text/plain", {});
            // The value is decoded as UTF-8 and cut to 64 characters before any receiver sees it.
            // An absent "v" gives an empty string.
            emit remoteControl(QString::fromLatin1(action),
                               QString::fromUtf8(request.query.value("v")).left(kMaxRemoteValueChars));
        }
    } else {
        // Known paths reached with another method also end here, except /cam/state.
        writeResponse(socket, 404, "text/plain", "not found");
    }
}
