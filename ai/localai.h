#pragma once

#include "ai/aichatwire.h"
#include "ai/aimodel.h"
#include "capture/desktopduplicator.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class AiFrameGrabber;
class AiHttpClient;
struct AiHttpOutcome;
struct ToolRun;

// The client for language models served on this machine: finds which Ollama
// and OpenAI-compatible servers answer and which model to talk to, asks it
// questions (optionally with a picture of the screen), and runs tool
// conversations for the governor. GUI thread; its HTTP exchanges are read on
// a thread of their own (AiHttpClient) and handed over when they end.
class LocalAi : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(DesktopDuplicator *screen READ screen WRITE setScreen NOTIFY screenChanged FINAL)
    Q_PROPERTY(QStringList endpoints READ endpoints WRITE setEndpoints NOTIFY endpointsChanged FINAL)
    Q_PROPERTY(int rediscoverMs READ rediscoverMs WRITE setRediscoverMs NOTIFY endpointsChanged FINAL)
    Q_PROPERTY(QString pinnedModel READ pinnedModel WRITE setPinnedModel NOTIFY modelsChanged FINAL)
    Q_PROPERTY(QVariantList models READ modelsForQml NOTIFY modelsChanged FINAL)
    Q_PROPERTY(QString activeModel READ activeModel NOTIFY modelsChanged FINAL)
    Q_PROPERTY(bool activeHasVision READ activeHasVision NOTIFY modelsChanged FINAL)
    Q_PROPERTY(bool available READ available NOTIFY modelsChanged FINAL)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged FINAL)
    Q_PROPERTY(QString answer READ answer NOTIFY answerChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged FINAL)
    Q_PROPERTY(QString persona READ persona WRITE setPersona NOTIFY personaChanged FINAL)
    Q_PROPERTY(QString personaSource READ personaSource NOTIFY personaChanged FINAL)

public:
    using CompleteCallback = std::function<void(const QString &text, bool ok)>;
    using ToolExecutor = std::function<QJsonValue(const QString &name, const QJsonObject &arguments)>;
    using ToolAnswer = std::function<void(const QJsonValue &result)>;
    // Runs one call and hands its result to `answer` once, at once or later
    // on the GUI thread (a tool whose outcome takes time); the conversation
    // goes on with the next call only then.
    using DeferredToolExecutor =
        std::function<void(const QString &name, const QJsonObject &arguments, const ToolAnswer &answer)>;
    using ToolsDone = std::function<void(const QString &text, bool ok, int toolCalls)>;

    static constexpr int kMinRediscoverMs = 2000;
    static constexpr int kDefaultMaxTurns = 6;
    static constexpr int kMaxToolCallsPerReply = kToolCallsPerReplyMax;
    static constexpr int kMaxToolCallsPerRun = 40;

    explicit LocalAi(QObject *parent = nullptr);
    // Removes the frame sink; requests still running end without calling back.
    ~LocalAi() override;

    DesktopDuplicator *screen() const;
    void setScreen(DesktopDuplicator *screen);
    QStringList endpoints() const { return m_endpoints; }
    void setEndpoints(const QStringList &endpoints);
    int rediscoverMs() const { return m_rediscoverTimer.interval(); }
    void setRediscoverMs(int ms); // at least kMinRediscoverMs
    QString pinnedModel() const { return m_pinnedModel; }
    void setPinnedModel(const QString &name);
    QVariantList modelsForQml() const;
    QList<AiModel> models() const { return m_models; }
    QString activeModel() const { return m_models.isEmpty() ? QString() : m_models.first().name; }
    bool activeHasVision() const { return !m_models.isEmpty() && m_models.first().vision; }
    bool available() const { return !m_models.isEmpty(); }
    bool busy() const { return m_busy; }
    QString answer() const { return m_answer; }
    QString status() const { return m_status; }
    QString persona() const { return m_persona; }
    void setPersona(const QString &name);
    QString personaSource() const { return m_personaSource; }

    // Starts a discovery pass; a pass still running is replaced.
    Q_INVOKABLE void discover();
    // The operator's question; the answer arrives in `answer`. Ignored while
    // busy or for a blank prompt.
    Q_INVOKABLE void ask(const QString &prompt, bool includeScreen);
    // Aborts the running question's request; it ends with "(cancelled)".
    Q_INVOKABLE void cancel();

    // One request for another class. The callback runs exactly once on the GUI
    // thread with the raw reply text (markdown kept) and true, or with an
    // error or empty text and false; at once when there is no model, never
    // when this object is destroyed first.
    void complete(const QString &prompt, CompleteCallback callback, bool includeScreen);
    // A conversation in which the model may call the given tools (OpenAI
    // "tools" definitions) for at most maxTurns (1..10) replies; each call is
    // run through the executor on the GUI thread, one after the other.
    // `done` runs exactly once, as for complete; not at all while a call's
    // answer is still owed.
    void runTools(const QString &prompt, const QJsonArray &tools, ToolExecutor executor, ToolsDone done,
                  bool includeScreen, int maxTurns = kDefaultMaxTurns);
    // The same with an executor whose answers may come later.
    void runDeferredTools(const QString &prompt, const QJsonArray &tools, DeferredToolExecutor executor, ToolsDone done,
                          bool includeScreen, int maxTurns = kDefaultMaxTurns);

    // The system message of every request: persona and voice.
    QString systemPrompt() const;

    // Time and size limits of requests. The defaults are the product's; tests
    // shorten them. Every request also has an overall deadline, so a server
    // that trickles bytes cannot keep a request alive past it.
    struct Limits
    {
        int probeTransferTimeoutMs = 2500; // no data for this long fails a discovery request
        int probeDeadlineMs = 8000;
        int chatTransferTimeoutMs = 180000; // a non-streamed answer sends nothing until it is done
        int chatDeadlineMs = 240000;
        int frameTimeoutMs = 1500;
        qint64 maxProbeBodyBytes = 1024 * 1024;
        qint64 maxChatBodyBytes = 16 * 1024 * 1024;
        int maxModelsPerEndpoint = 64;
    };
    void setLimits(const Limits &limits);
    const Limits &limits() const { return m_limits; }

    // The two endpoints probed on every pass (Ollama, LM Studio), replaced for
    // tests. Only http(s) URLs on a loopback address are taken; false and
    // nothing changed otherwise. TAVREL_TEST_OLLAMA_URL and
    // TAVREL_TEST_LMSTUDIO_URL do the same at construction.
    bool setBuiltInEndpoints(const QString &ollamaUrl, const QString &lmStudioUrl);
    // The endpoint list of a pass: "kind|url" entries.
    QStringList endpointList() const;

signals:
    void screenChanged();
    void endpointsChanged();
    void modelsChanged();
    void busyChanged();
    void answerChanged();
    void statusChanged();
    void personaChanged();

private:
    using ReplyHandler = std::function<void(const AiHttpOutcome &)>;
    using ChatHandler = std::function<void(const AiHttpOutcome &, const ChatReply &)>;
    enum class Kind { Probe, Chat };

    // Starts an exchange; returns its id for AiHttpClient::cancel.
    quint64 send(Kind kind, const QString &url, const QByteArray *postBody, ReplyHandler handler,
                 std::function<void(const QByteArray &)> readBody = {});
    // A chat completion; a reply that came is read on a pool thread and
    // handed over on the GUI thread (the read reply is empty after a failure).
    quint64 postChat(const QString &url, const QByteArray &body, ChatHandler handler);
    void probeOllama(int pass, const QString &url);
    void probeOpenAi(int pass, const QString &kind, const QString &url);
    void notePassProblem(const QString &url, const AiHttpOutcome &outcome);
    void notePassProblem(const QString &url, const QString &problem);
    void finishEndpoint(int pass);
    void noteProbe(const QString &url, const QString &failure);
    void chooseActiveModel();
    void setStatus(const QString &status);
    void setBusy(bool busy);
    void loadPersona();
    void sendChat(const QString &text, const QByteArray &jpeg);
    void finishQuestion(const AiHttpOutcome &outcome, const ChatReply &reply, const AiModel &model);
    void postComplete(const AiModel &model, const QString &prompt, const QByteArray &jpeg, CompleteCallback callback);
    void sendToolTurn(const std::shared_ptr<ToolRun> &run);
    void handleToolTurn(const std::shared_ptr<ToolRun> &run, const AiHttpOutcome &outcome, const ChatReply &reply);
    // Runs the turn's calls still queued in order, then sends the next turn;
    // a call answered later resumes it from its answer.
    void runQueuedToolCalls(const std::shared_ptr<ToolRun> &run);

    std::unique_ptr<AiHttpClient> m_http;
    std::unique_ptr<AiFrameGrabber> m_grabber;
    QTimer m_rediscoverTimer;
    Limits m_limits;
    QString m_ollamaUrl;
    QString m_lmStudioUrl;

    QStringList m_endpoints;
    QString m_pinnedModel;
    int m_generation = 0;
    int m_pendingEndpoints = 0;
    QList<AiModel> m_discovered;
    QStringList m_passProblems;             // "url: why" of the pass's servers that answered unusably
    QHash<QString, QString> m_listProblems; // list URL -> what was last logged of its contents
    QList<AiModel> m_models;
    std::optional<QString> m_loggedActive;   // the active model last written to the log
    QHash<QString, QString> m_probeFailures; // endpoint URL -> last logged failure

    bool m_busy = false;
    QString m_answer;
    QString m_status;
    quint64 m_askRequest = 0; // the question's exchange; 0 when none runs

    QString m_persona;
    QString m_personaText;
    QString m_personaSource;
};
