#pragma once

// A stand-in for local AI servers on 127.0.0.1: Ollama's native model API
// (/api/tags, /api/ps, /api/show) and the OpenAI-compatible model list and
// non-streamed chat completions (/v1/models, /v1/chat/completions), in their
// real wire formats. Each test scripts the replies per path (JSON, an HTTP
// error, a huge body, a compressed body, a stall, a trickle, a dropped
// connection, a redirect)
// and reads back every request it received. One connection per request
// ("Connection: close"), as a plain HTTP/1.1 server may answer.

#include "tests/standinconnections.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

struct AiStandInRequest
{
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

struct AiStandInReply
{
    enum class Mode {
        Answer,  // status line, headers and body (after delayMs)
        Stall,   // reads the request and never answers
        Trickle, // headers with a large Content-Length, then one byte every trickleMs
        Drop,    // closes the connection without a reply
    };
    Mode mode = Mode::Answer;
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QByteArray location;    // sent as Location when set (redirects)
    QByteArray encoding;    // sent as Content-Encoding when set; the body is already encoded
    bool sendLength = true; // without Content-Length the body ends when the connection closes
    int delayMs = 0;
    int trickleMs = 300;

    static AiStandInReply json(const QJsonObject &object, int status = 200)
    {
        AiStandInReply reply;
        reply.status = status;
        reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        return reply;
    }
    static AiStandInReply raw(const QByteArray &body, int status = 200, const QByteArray &type = "text/plain")
    {
        AiStandInReply reply;
        reply.status = status;
        reply.body = body;
        reply.contentType = type;
        return reply;
    }
    static AiStandInReply of(Mode mode)
    {
        AiStandInReply reply;
        reply.mode = mode;
        return reply;
    }
    static AiStandInReply redirect(const QByteArray &location, int status = 307)
    {
        AiStandInReply reply;
        reply.status = status;
        reply.location = location;
        return reply;
    }
    AiStandInReply delayed(int ms) const
    {
        AiStandInReply copy = *this;
        copy.delayMs = ms;
        return copy;
    }
};

// Builders of the servers' JSON, as Ollama, LM Studio and llama.cpp send it.
namespace aiwire {

inline QJsonObject ollamaModel(const QString &name, const QJsonValue &sizeBytes)
{
    return {{"name", name},
            {"model", name},
            {"modified_at", "2025-01-01T00:00:00Z"},
            {"size", sizeBytes},
            {"digest", "0123456789abcdef"},
            {"details", QJsonObject{{"format", "gguf"}, {"family", "llama"}}}};
}
inline QJsonObject ollamaList(const QJsonArray &models)
{
    return {{"models", models}};
}
inline QJsonObject ollamaShow(const QStringList &capabilities)
{
    return {{"modelfile", "FROM x"},
            {"details", QJsonObject{{"format", "gguf"}}},
            {"capabilities", QJsonArray::fromStringList(capabilities)}};
}
inline QJsonObject openAiModels(const QStringList &ids)
{
    QJsonArray data;
    for (const QString &id : ids)
        data.append(QJsonObject{{"id", id}, {"object", "model"}, {"owned_by", "organization_owner"}});
    return {{"object", "list"}, {"data", data}};
}
inline QJsonObject toolCall(const QString &id, const QString &name, const QJsonValue &arguments)
{
    return {{"id", id}, {"type", "function"}, {"function", QJsonObject{{"name", name}, {"arguments", arguments}}}};
}
// A chat.completion reply; `message` members beyond the role are given whole.
inline QJsonObject chatReply(const QJsonObject &messageMembers)
{
    QJsonObject message = messageMembers;
    message.insert("role", "assistant");
    const bool calls = !message.value("tool_calls").toArray().isEmpty();
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"created", 1735689600},
            {"model", "stand-in"},
            {"choices", QJsonArray{QJsonObject{
                            {"index", 0}, {"message", message}, {"finish_reason", calls ? "tool_calls" : "stop"}}}},
            {"usage", QJsonObject{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}
inline QJsonObject chatText(const QString &content)
{
    return chatReply({{"content", content}});
}

} // namespace aiwire

class AiStandIn
{
public:
    using Responder = std::function<AiStandInReply(const AiStandInRequest &)>;

    // Port 0: the system picks a free one.
    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return m_server.serverPort(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QString errorString() const { return m_server.errorString(); }

    AiStandIn()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                m_connections.accept(socket,
                                     [this](QTcpSocket *s, const standinhttp::RawRequest &raw) { answer(s, raw); });
        });
    }

    // Every request to the path gets this reply (or the responder's answer).
    void route(const QByteArray &path, const AiStandInReply &reply)
    {
        m_routes.insert(path, [reply](const AiStandInRequest &) { return reply; });
    }
    void route(const QByteArray &path, Responder responder) { m_routes.insert(path, std::move(responder)); }

    // An Ollama server: tags, ps and show from one table of models.
    struct OllamaModel
    {
        QString name;
        QJsonValue sizeBytes;
        bool resident = false;
        QStringList capabilities = {QStringLiteral("completion")};
    };
    void serveOllama(const QList<OllamaModel> &models)
    {
        QJsonArray tags, ps;
        QHash<QString, QStringList> capabilities;
        for (const OllamaModel &model : models) {
            tags.append(aiwire::ollamaModel(model.name, model.sizeBytes));
            if (model.resident)
                ps.append(aiwire::ollamaModel(model.name, model.sizeBytes));
            capabilities.insert(model.name, model.capabilities);
        }
        route("/api/tags", AiStandInReply::json(aiwire::ollamaList(tags)));
        route("/api/ps", AiStandInReply::json(aiwire::ollamaList(ps)));
        route("/api/show", [capabilities](const AiStandInRequest &request) {
            const QString name = request.json().value("model").toString();
            if (!capabilities.contains(name))
                return AiStandInReply::json({{"error", "model '" + name + "' not found"}}, 404);
            return AiStandInReply::json(aiwire::ollamaShow(capabilities.value(name)));
        });
    }
    void serveOpenAiModels(const QStringList &ids)
    {
        route("/v1/models", AiStandInReply::json(aiwire::openAiModels(ids)));
    }
    // Chat replies in order; the last one repeats.
    void scriptChat(const QList<AiStandInReply> &replies)
    {
        auto remaining = std::make_shared<QList<AiStandInReply>>(replies);
        route("/v1/chat/completions", [remaining](const AiStandInRequest &) {
            return remaining->size() > 1 ? remaining->takeFirst() : remaining->value(0);
        });
    }

    QList<AiStandInRequest> requests() const { return m_requests; }
    QList<AiStandInRequest> requestsTo(const QByteArray &path) const
    {
        QList<AiStandInRequest> found;
        for (const AiStandInRequest &request : m_requests) {
            if (request.path == path)
                found.append(request);
        }
        return found;
    }
    int countTo(const QByteArray &path) const { return int(requestsTo(path).size()); }
    void clearRequests() { m_requests.clear(); }

private:
    void answer(QTcpSocket *socket, const standinhttp::RawRequest &raw)
    {
        AiStandInRequest request;
        request.method = raw.method;
        request.path = QUrl(QString::fromLatin1(raw.target)).path().toLatin1();
        request.headers = raw.headers;
        request.body = raw.body;
        m_requests.append(request);
        const auto route = m_routes.constFind(request.path);
        const AiStandInReply reply =
            route != m_routes.cend() ? (*route)(request) : AiStandInReply::json({{"error", "not found"}}, 404);
        if (reply.delayMs > 0)
            QTimer::singleShot(reply.delayMs, socket, [socket, reply] { respond(socket, reply); });
        else
            respond(socket, reply);
    }

    static void respond(QTcpSocket *socket, const AiStandInReply &reply)
    {
        using Mode = AiStandInReply::Mode;
        if (reply.mode == Mode::Stall)
            return;
        if (reply.mode == Mode::Drop) {
            socket->abort();
            return;
        }
        const qint64 length = reply.mode == Mode::Trickle ? 10'000'000 : reply.body.size();
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + standinhttp::reasonPhrase(reply.status) + "\r\n";
        head += "Content-Type: " + reply.contentType + "\r\n";
        if (reply.sendLength)
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        if (!reply.location.isEmpty())
            head += "Location: " + reply.location + "\r\n";
        if (!reply.encoding.isEmpty())
            head += "Content-Encoding: " + reply.encoding + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        if (reply.mode == Mode::Trickle) {
            auto *timer = new QTimer(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write(" "); });
            timer->start(reply.trickleMs);
            return;
        }
        socket->write(reply.body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QByteArray, Responder> m_routes;
    QList<AiStandInRequest> m_requests;
    standinhttp::Connections m_connections;
};
