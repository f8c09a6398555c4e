/*
 * Discovers local AI endpoints, keeps the ranked model list, and sends questions, one-off
 * completions and multi-turn tool runs to the first model in it. Every request passes through
 * send, which picks probe or chat limits, logs failures and hands the request to AiHttpClient.
 * Chat requests go by way of postChat, whose reply body is parsed on a pool thread. Discovery
 * passes are numbered by m_generation: a pass clears the gathered list, counts its endpoints down
 * in finishEndpoint and drops late replies from older passes, and chooseActiveModel ranks the
 * result. Tool runs share one ToolRun and cycle through sendToolTurn, handleToolTurn and
 * runQueuedToolCalls.
 */
#include "ai/localai.h"

#include "ai/aichatwire.h"
#include "ai/aiframegrabber.h"
#include "ai/aihttp.h"
#include "ai/aihttpclient.h"
#include "ai/aipersona.h"
#include "ai/toolrun.h"
#include "capture/desktopduplicator.h"
#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "core/secrets.h"

#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

#include <utility>

namespace {

const QString kLookingStatus = QStringLiteral("Looking for local AI…");
const QString kNoneFoundStatus = QStringLiteral("No local AI found (start Ollama or LM Studio)");
const QString kNoneAvailable = QStringLiteral("No local AI available");
// The lower-case form is for callbacks to other classes; the capitalised one is for the status
// line.
const QString kNoneAvailableCallback = QStringLiteral("no local AI available");
const QString kEmptyAnswer = QStringLiteral("(empty reply — model may need a larger max_tokens)");

// A reply whose body could not be read says why, not that it was empty.
QString unreadable(const QString &problem)
{
    // The problem text comes from the chat reader; callers use it both for the answer box and for
    // callbacks.
    return QStringLiteral("unreadable reply: ") + problem;
}
const QString kCancelledAnswer = QStringLiteral("(cancelled)");
const QString kFrameMissingNote = QStringLiteral("\n(The screen frame was unavailable.)");
const QString kTooManyToolCalls = QStringLiteral("Stopped: the model asked for too many tool calls.");

const QString kOllamaKind = QStringLiteral("ollama");
const QString kLmStudioKind = QStringLiteral("lmstudio");
const QString kDefaultOllamaUrl = QStringLiteral("http://127.0.0.1:11434");
const QString kDefaultLmStudioUrl = QStringLiteral("http://127.0.0.1:1234");
constexpr int kDefaultRediscoverMs = 30000;

QString cutTrailingSlashes(QString url)
{
    while (url.endsWith(u'/'))
        url.chop(1);
    return url;
}

} // namespace

LocalAi::LocalAi(QObject *parent)
    : QObject(parent), m_http(std::make_unique<AiHttpClient>()), m_grabber(std::make_unique<AiFrameGrabber>(this)),
      m_ollamaUrl(kDefaultOllamaUrl), m_lmStudioUrl(kDefaultLmStudioUrl), m_status(kLookingStatus),
      m_persona(aipersona::kDefaultName)
{
    const QString testOllama = qEnvironmentVariable("TAVREL_TEST_OLLAMA_URL");
    const QString testLmStudio = qEnvironmentVariable("TAVREL_TEST_LMSTUDIO_URL");
    // Both variables are checked together: if either is not loopback http(s), neither is applied
    // and both defaults stay.
    if ((!testOllama.isEmpty() || !testLmStudio.isEmpty()) && !setBuiltInEndpoints(testOllama, testLmStudio))
        qCWarning(lcAi,
                  "local AI: TAVREL_TEST_OLLAMA_URL / TAVREL_TEST_LMSTUDIO_URL ignored: only http(s) on a loopback "
                  "address is accepted");

    m_rediscoverTimer.setInterval(kDefaultRediscoverMs);
    connect(&m_rediscoverTimer, &QTimer::timeout, this, &LocalAi::discover);
    // The timer starts a new pass on every tick even while a pass is still running; the newer pass
    // supersedes the older one through m_generation.
    m_rediscoverTimer.start();
    // Runs once the QML engine has applied the properties the window sets.
    QMetaObject::invokeMethod(this, &LocalAi::discover, Qt::QueuedConnection);
    // The persona file is read from disk right here, on the constructing thread.
    loadPersona();
}

LocalAi::~LocalAi()
{
    // First the sink (waiting frame callbacks are dropped), then the requests:
    // their handlers must not run into a half-destroyed object.
    m_grabber.reset();
    // Destroying the client ends every exchange, and no done callback runs afterwards.
    m_http.reset();
}

// ---- Properties -----------------------------------------------------------

DesktopDuplicator *LocalAi::screen() const
{
    return m_grabber ? m_grabber->screen() : nullptr; // none once destruction has begun
}

void LocalAi::setScreen(DesktopDuplicator *screen)
{
    // The signal fires only when the grabber reports that the screen changed.
    if (m_grabber->setScreen(screen))
        emit screenChanged();
}

void LocalAi::setEndpoints(const QStringList &endpoints)
{
    if (m_endpoints == endpoints)
        return;
    m_endpoints = endpoints;
    emit endpointsChanged();
    // A changed list starts a new pass at once; replies from the pass that was running are then
    // dropped.
    discover();
}

void LocalAi::setRediscoverMs(int ms)
{
    // The interval is clamped to kMinRediscoverMs. endpointsChanged fires even when the value is
    // unchanged.
    m_rediscoverTimer.setInterval(qMax(kMinRediscoverMs, ms));
    emit endpointsChanged();
}

void LocalAi::setPinnedModel(const QString &name)
{
    if (m_pinnedModel == name)
        return;
    m_pinnedModel = name;
    // This re-ranks what has been discovered without probing. A pinned name that was never
    // discovered changes nothing.
    chooseActiveModel();
}

QVariantList LocalAi::modelsForQml() const
{
    QVariantList list;
    for (const AiModel &model : m_models) {
        list.append(QVariantMap{{QStringLiteral("name"), model.name},
                                {QStringLiteral("provider"), model.provider},
                                {QStringLiteral("resident"), model.resident},
                                {QStringLiteral("vision"), model.vision},
                                {QStringLiteral("gb"), double(model.sizeBytes) / 1e9}});
    }
    return list;
}

void LocalAi::setPersona(const QString &name)
{
    if (m_persona == name)
        return;
    m_persona = name;
    loadPersona();
}

void LocalAi::loadPersona()
{
    const aipersona::Found found = aipersona::find(m_persona);
    m_personaText = found.text;
    m_personaSource = found.source;
    // Emitted even when nothing was found or the text is unchanged.
    emit personaChanged();
}

QString LocalAi::systemPrompt() const
{
    return aipersona::systemPrompt(m_personaText);
}

void LocalAi::setLimits(const Limits &limits)
{
    m_limits = limits;
    // Only the frame time-out is pushed on; the other limits are read at each request.
    m_grabber->setTimeoutMs(limits.frameTimeoutMs);
}

bool LocalAi::setBuiltInEndpoints(const QString &ollamaUrl, const QString &lmStudioUrl)
{
    // Both URLs are checked before either is stored, so a bad one leaves both as they were.
    if ((!ollamaUrl.isEmpty() && !aihttp::isLoopbackHttpUrl(ollamaUrl)) ||
        (!lmStudioUrl.isEmpty() && !aihttp::isLoopbackHttpUrl(lmStudioUrl)))
        return false;
    if (!ollamaUrl.isEmpty())
        m_ollamaUrl = ollamaUrl;
    if (!lmStudioUrl.isEmpty())
        m_lmStudioUrl = lmStudioUrl;
    return true;
}

QStringList LocalAi::endpointList() const
{
    // The built-in endpoints always come first. Entries are "kind|url", and a user entry without a
    // bar is taken as an OpenAI-compatible URL.
    QStringList list{kOllamaKind + u'|' + m_ollamaUrl, kLmStudioKind + u'|' + m_lmStudioUrl};
    for (const QString &entry : m_endpoints)
        list.append(entry.contains(u'|') ? entry : QStringLiteral("openai|") + entry);
    return list;
}

void LocalAi::setStatus(const QString &text)
{
    // Model names come from the servers.
    const QString status = outsidetext::status(text);
    // The comparison is with the processed text, so inputs that come out the same emit nothing.
    if (m_status == status)
        return;
    m_status = status;
    emit statusChanged();
}

void LocalAi::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

// ---- Requests ---------------------------------------------------------------

quint64 LocalAi::send(Kind kind, const QString &urlText, const QByteArray *postBody, ReplyHandler handler,
                      std::function<void(const QByteArray &)> readBody)
{
    const bool chat = kind == Kind::Chat;
    // Discovery probes and chats have separate time-outs, deadlines and body caps.
    const AiHttpLimits limits =
        chat ? AiHttpLimits{m_limits.chatTransferTimeoutMs, m_limits.chatDeadlineMs, m_limits.maxChatBodyBytes}
             : AiHttpLimits{m_limits.probeTransferTimeoutMs, m_limits.probeDeadlineMs, m_limits.maxProbeBodyBytes};
    const QUrl url(urlText);
    const QString where =
        (postBody ? QStringLiteral("POST ") : QStringLiteral("GET ")) + redactSecrets(aihttp::shownUrl(url));
    return m_http->send(
        url, postBody, limits,
        [this, chat, where, handler = std::move(handler)](const AiHttpOutcome &outcome) {
            // A probe's success clears its logged failure. Every failed chat is logged, but a
            // cancelled one is not.
            if (!chat)
                noteProbe(where, outcome.ok() ? QString() : outcome.error);
            else if (outcome.result == AiHttpOutcome::Result::Failed)
                qCWarning(lcAi, "local AI: %s failed: %s", qPrintable(where), qPrintable(outcome.error));
            handler(outcome);
        },
        std::move(readBody));
}

quint64 LocalAi::postChat(const QString &url, const QByteArray &body, ChatHandler handler)
{
    // A body of many megabytes takes seconds to parse. The GUI thread runs
    // the governor's tick and the privacy rule meanwhile, so a pool thread
    // reads it and the GUI thread gets the result only; it is written there
    // before the outcome is handed over, and read here after.
    auto read = std::make_shared<ChatReply>();
    return send(
        Kind::Chat, url, &body,
        [read, handler = std::move(handler)](const AiHttpOutcome &outcome) {
            // After a failure or cancel the handler gets an empty ChatReply, not whatever read
            // holds.
            handler(outcome, outcome.ok() ? *read : ChatReply());
        },
        [read](const QByteArray &replyBody) { *read = readChatReply(replyBody); });
}

// A dead server is probed every pass; its failure is logged when it starts or
// changes, and once when the server answers again, not every 30 seconds.
void LocalAi::noteProbe(const QString &where, const QString &failure)
{
    const QString previous = m_probeFailures.value(where);
    // A repeated failure text logs nothing again. A success with no earlier failure also returns
    // here, since both texts are empty.
    if (previous == failure)
        return;
    if (failure.isEmpty()) {
        m_probeFailures.remove(where);
        qCInfo(lcAi, "local AI: %s answers again", qPrintable(redactSecrets(where)));
        return;
    }
    m_probeFailures.insert(where, failure);
    qCWarning(lcAi, "local AI: %s failed: %s", qPrintable(redactSecrets(where)), qPrintable(failure));
}

// ---- Discovery --------------------------------------------------------------

void LocalAi::discover()
{
    // Every callback of this pass captures this number.
    const int pass = ++m_generation;
    // Whatever an unfinished earlier pass had gathered is discarded.
    m_discovered.clear();
    m_passProblems.clear();
    const QStringList entries = endpointList();
    // The count is set before any probe; a non-http entry finishes at once inside the loop, and if
    // every entry is like that, the last one ranks the models before the loop ends.
    m_pendingEndpoints = int(entries.size());
    for (const QString &entry : entries) {
        const qsizetype bar = entry.indexOf(u'|');
        const QString kind = entry.left(bar);
        const QString url = cutTrailingSlashes(entry.mid(bar + 1));
        // A non-http URL is refused and counts as a finished endpoint.
        if (!aihttp::isHttpUrl(QUrl(url))) {
            noteProbe(aihttp::shownUrl(QUrl(url)), QStringLiteral("only http and https endpoints are used"));
            finishEndpoint(pass);
            continue;
        }
        if (kind == kOllamaKind)
            probeOllama(pass, url);
        else
            probeOpenAi(pass, kind, url);
    }
}

void LocalAi::probeOllama(int pass, const QString &url)
{
    const QString where = url + QStringLiteral("/api/tags");
    send(Kind::Probe, where, nullptr, [this, pass, url, where](const AiHttpOutcome &tags) {
        // A stale reply is dropped without finishEndpoint, because the newer pass keeps its own
        // count.
        if (pass != m_generation)
            return;
        if (!tags.ok()) {
            notePassProblem(where, tags);
            finishEndpoint(pass);
            return;
        }
        // The endpoint's own list; it joins `discovered` only when every
        // follow-up request has answered.
        QString problem;
        auto models = std::make_shared<QList<AiModel>>(
            aimodels::fromOllamaTags(tags.body, url, m_limits.maxModelsPerEndpoint, &problem));
        notePassProblem(where, problem);
        // One /api/ps answer plus one /api/show per model: 3 models give 4, and the models join
        // only after the fourth answer. With no models, the ps answer alone finishes the endpoint.
        auto remaining = std::make_shared<int>(int(models->size()) + 1);
        const auto step = [this, pass, models, remaining] {
            // Every answer counts down, even in a stale pass, but only the last answer of a
            // current pass appends.
            if (--*remaining > 0 || pass != m_generation)
                return;
            m_discovered.append(*models);
            finishEndpoint(pass);
        };
        send(Kind::Probe, url + QStringLiteral("/api/ps"), nullptr, [models, step](const AiHttpOutcome &ps) {
            // A failed /api/ps leaves every model not resident but still counts as an answer.
            if (ps.ok())
                aimodels::markResident(*models, ps.body);
            step();
        });
        for (int i = 0; i < models->size(); ++i) {
            const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("model"), models->at(i).name}})
                                        .toJson(QJsonDocument::Compact);
            send(Kind::Probe, url + QStringLiteral("/api/show"), &body, [models, i, step](const AiHttpOutcome &show) {
                // A failed show passes an empty body, which leaves vision false and completion
                // true.
                aimodels::applyCapabilities((*models)[i], show.ok() ? show.body : QByteArray());
                step();
            });
        }
    });
}

void LocalAi::probeOpenAi(int pass, const QString &kind, const QString &url)
{
    const QString where = url + QStringLiteral("/v1/models");
    send(Kind::Probe, where, nullptr, [this, pass, kind, url, where](const AiHttpOutcome &list) {
        if (pass != m_generation)
            return;
        if (list.ok()) {
            QString problem;
            // The OpenAI-style list needs no follow-up requests, so it joins the pass at once.
            m_discovered.append(
                aimodels::fromOpenAiList(list.body, kind, url, m_limits.maxModelsPerEndpoint, &problem));
            notePassProblem(where, problem);
        } else {
            notePassProblem(where, list);
        }
        finishEndpoint(pass);
    });
}

// A server that answered but whose list could not be used: the status line
// says so when the pass ends without a model, rather than that none was found.
// The request's failure itself was logged as it came (noteProbe).
void LocalAi::notePassProblem(const QString &url, const AiHttpOutcome &outcome)
{
    // Only a server that answered (status above 0) counts for the status line; a refused
    // connection has status 0 and does not.
    if (outcome.httpStatus > 0)
        m_passProblems.append(redactSecrets(aihttp::shownUrl(QUrl(url))) + QStringLiteral(": ") + outcome.error);
}

// A list that was read but gave nothing usable, or less than it held; logged
// when it starts or changes, not every pass.
void LocalAi::notePassProblem(const QString &url, const QString &problem)
{
    const QString shown = redactSecrets(aihttp::shownUrl(QUrl(url)));
    // An empty problem is stored too, so a problem that comes back after clearing is logged again.
    if (m_listProblems.value(shown) != problem) {
        if (!problem.isEmpty())
            qCWarning(lcAi, "local AI: %s: %s", qPrintable(shown), qPrintable(problem));
        m_listProblems.insert(shown, problem);
    }
    if (!problem.isEmpty())
        m_passProblems.append(shown + QStringLiteral(": ") + problem);
}

void LocalAi::finishEndpoint(int pass)
{
    if (pass != m_generation)
        return;
    // The models are ranked once, when the last endpoint of the current pass finishes.
    if (--m_pendingEndpoints <= 0)
        chooseActiveModel();
}

void LocalAi::chooseActiveModel()
{
    // Called mid-pass from setPinnedModel, this ranks only what the running pass has gathered so
    // far.
    m_models = filterAndSortModels(m_discovered, m_pinnedModel);
    emit modelsChanged();

    const QString active = m_models.isEmpty()
                               ? QString()
                               : m_models.first().name + QStringLiteral(" via ") + m_models.first().provider +
                                     QStringLiteral(" at ") + aihttp::shownUrl(QUrl(m_models.first().baseUrl));
    // Logged only when the text changes; the text holds name, provider and URL.
    if (m_loggedActive != active) {
        m_loggedActive = active;
        if (active.isEmpty())
            qCInfo(lcAi, "local AI: no usable model");
        else
            qCInfo(lcAi, "local AI: active model %s", qPrintable(redactSecrets(active)));
    }

    // While a question runs the status line is its progress.
    if (m_busy)
        return;
    if (m_models.isEmpty()) {
        // Only the first problem of the pass is shown.
        setStatus(m_passProblems.isEmpty() ? kNoneFoundStatus
                                           : QStringLiteral("No usable local AI: ") + m_passProblems.first());
        return;
    }
    const AiModel &model = m_models.first();
    setStatus(QStringLiteral("%1 via %2%3")
                  .arg(model.name, model.provider,
                       model.resident ? QStringLiteral(" · resident") : QStringLiteral(" · will load on first ask")));
}

// ---- Questions ----------------------------------------------------------------

void LocalAi::ask(const QString &prompt, bool includeScreen)
{
    // A blank prompt, or one sent while busy, is ignored without a status.
    if (m_busy || prompt.trimmed().isEmpty())
        return;
    if (m_models.isEmpty()) {
        setStatus(kNoneAvailable);
        return;
    }
    setBusy(true);
    m_answer.clear();
    emit answerChanged();

    // The screen is sent only when it is asked for, the screen is active and the first model takes
    // images.
    if (includeScreen && m_grabber->screenActive() && m_models.first().vision) {
        setStatus(QStringLiteral("Grabbing screen…"));
        m_grabber->requestFrame([this, prompt](const QByteArray &jpeg) {
            // A failed grab gives an empty JPEG: the prompt gets the frame-missing note and goes
            // without an image.
            sendChat(jpeg.isEmpty() ? prompt + kFrameMissingNote : prompt, jpeg);
        });
        return;
    }
    sendChat(prompt, {});
}

void LocalAi::sendChat(const QString &text, const QByteArray &jpeg)
{
    // The active model can vanish while the frame is grabbed.
    if (m_models.isEmpty()) {
        setBusy(false);
        return;
    }
    // A copy, so a later pass cannot change the model this request talks to.
    const AiModel model = m_models.first();
    setStatus(QStringLiteral("Thinking with %1%2…")
                  .arg(model.name, jpeg.isEmpty() ? QString() : QStringLiteral(" (with screen)")));
    const QByteArray body = buildChatBody(model.name, text, jpeg, systemPrompt());
    // The id is kept so that cancel can end this request.
    m_askRequest = postChat(
        model.baseUrl + QStringLiteral("/v1/chat/completions"), body,
        [this, model](const AiHttpOutcome &outcome, const ChatReply &reply) { finishQuestion(outcome, reply, model); });
}

void LocalAi::finishQuestion(const AiHttpOutcome &outcome, const ChatReply &reply, const AiModel &model)
{
    // Cleared first, so a cancel after this point is ignored.
    m_askRequest = 0;
    switch (outcome.result) {
    case AiHttpOutcome::Result::Cancelled:
        m_answer = kCancelledAnswer;
        break;
    case AiHttpOutcome::Result::Failed:
        // The model name, the error, and up to kBodyPreviewBytes of the body decoded as UTF-8 and
        // redacted.
        m_answer = QStringLiteral("Error from %1: %2\n%3")
                       .arg(model.name, outcome.error,
                            redactSecrets(QString::fromUtf8(outcome.body.left(aihttp::kBodyPreviewBytes))));
        break;
    case AiHttpOutcome::Result::Ok:
        m_answer = reply.plainText;
        // A read problem takes precedence over any text that was read.
        if (!reply.problem.isEmpty())
            m_answer = u'(' + unreadable(reply.problem) + u')';
        else if (m_answer.isEmpty())
            m_answer = kEmptyAnswer;
        break;
    }
    // The answer box lays out all it is given on the GUI thread.
    m_answer = outsidetext::answer(m_answer);
    // A question may have loaded a model: the next pass refreshes residency
    // and, once it ends, writes the model's status line again.
    setBusy(false);
    emit answerChanged();
    // A new pass starts after every answer, including a cancelled or failed one.
    discover();
}

void LocalAi::cancel()
{
    // AiHttpClient::cancel runs done at once with Cancelled, so finishQuestion runs inside this
    // call. While the frame is still being grabbed no request has been posted yet.
    if (m_askRequest)
        m_http->cancel(m_askRequest);
}

// ---- Requests for other classes ---------------------------------------------------

void LocalAi::complete(const QString &prompt, CompleteCallback callback, bool includeScreen)
{
    if (m_models.isEmpty()) {
        // The callback runs at once, inside this call.
        callback(kNoneAvailableCallback, false);
        return;
    }
    const AiModel model = m_models.first();
    // Unlike ask, this does not check screenActive; a missing frame is sent without an image and
    // without a note.
    if (includeScreen && model.vision) {
        m_grabber->requestFrame([this, model, prompt, callback = std::move(callback)](const QByteArray &jpeg) {
            // The model is taken when the call is made, not when the frame arrives.
            postComplete(model, prompt, jpeg, callback);
        });
        return;
    }
    postComplete(model, prompt, {}, std::move(callback));
}

void LocalAi::postComplete(const AiModel &model, const QString &prompt, const QByteArray &jpeg,
                           CompleteCallback callback)
{
    const QByteArray body = buildChatBody(model.name, prompt, jpeg, systemPrompt());
    postChat(model.baseUrl + QStringLiteral("/v1/chat/completions"), body,
             [callback = std::move(callback)](const AiHttpOutcome &outcome, const ChatReply &reply) {
                 if (!outcome.ok()) {
                     callback(outcome.error, false);
                     return;
                 }
                 if (!reply.problem.isEmpty()) {
                     callback(unreadable(reply.problem), false);
                     return;
                 }
                 // Success needs non-empty text; this uses text, where ask uses plainText.
                 callback(reply.text, !reply.text.isEmpty());
             });
}

void LocalAi::runTools(const QString &prompt, const QJsonArray &tools, ToolExecutor executor, ToolsDone done,
                       bool includeScreen, int maxTurns)
{
    DeferredToolExecutor answering;
    // A synchronous executor is wrapped so that it answers inside the call. A null executor stays
    // null, and each call then records "no executor".
    if (executor)
        answering = [executor = std::move(executor)](const QString &name, const QJsonObject &arguments,
                                                     const ToolAnswer &answer) { answer(executor(name, arguments)); };
    runDeferredTools(prompt, tools, std::move(answering), std::move(done), includeScreen, maxTurns);
}

void LocalAi::runDeferredTools(const QString &prompt, const QJsonArray &tools, DeferredToolExecutor executor,
                               ToolsDone done, bool includeScreen, int maxTurns)
{
    if (m_models.isEmpty()) {
        // Reports failure with 0 tool calls.
        done(kNoneAvailableCallback, false, 0);
        return;
    }
    auto run = std::make_shared<ToolRun>();
    run->model = m_models.first();
    run->tools = tools;
    run->executor = std::move(executor);
    run->done = std::move(done);
    // Clamped to between 1 and 10 turns.
    run->maxTurns = qBound(1, maxTurns, 10);

    // The messages are built once the frame arrives; the system message gains the tools block.
    const auto start = [this, run, prompt](const QByteArray &jpeg) {
        run->messages = QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                               {QStringLiteral("content"), systemPrompt() + aipersona::toolsBlock()}},
                                   QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                               {QStringLiteral("content"), chatContentParts(prompt, jpeg)}}};
        sendToolTurn(run);
    };
    if (includeScreen && run->model.vision)
        m_grabber->requestFrame(start);
    else
        start({});
}

void LocalAi::sendToolTurn(const std::shared_ptr<ToolRun> &run)
{
    const QByteArray body = buildToolTurnBody(run->model.name, run->messages, run->tools);
    postChat(
        run->model.baseUrl + QStringLiteral("/v1/chat/completions"), body,
        [this, run](const AiHttpOutcome &outcome, const ChatReply &reply) { handleToolTurn(run, outcome, reply); });
}

void LocalAi::handleToolTurn(const std::shared_ptr<ToolRun> &run, const AiHttpOutcome &outcome, const ChatReply &reply)
{
    if (!outcome.ok()) {
        run->done(outcome.error, false, run->toolCalls);
        return;
    }
    if (!reply.problem.isEmpty()) {
        run->done(unreadable(reply.problem), false, run->toolCalls);
        return;
    }
    // turns counts replies that asked for tools. With maxTurns 1, the first such reply runs its
    // tools, and the second ends the run as a success with its plain text, whatever it asked for.
    if (reply.toolCalls.isEmpty() || ++run->turns > run->maxTurns) {
        run->done(reply.plainText, true, run->toolCalls);
        return;
    }

    // The reply was read on a worker thread, the calls' arguments with it:
    // nothing here parses what the model sent.
    QList<ChatToolCall> accepted;
    for (const ChatToolCall &call : reply.toolCalls) {
        // Calls beyond the per-reply or per-run cap are dropped without being recorded.
        if (accepted.size() >= kMaxToolCallsPerReply || run->toolCalls + accepted.size() >= kMaxToolCallsPerRun)
            break;
        accepted.append(call);
    }
    if (accepted.isEmpty()) {
        // This happens only when the run had already reached its per-run cap.
        run->done(kTooManyToolCalls, false, run->toolCalls);
        return;
    }

    QJsonArray recorded;
    for (const ChatToolCall &call : std::as_const(accepted))
        recorded.append(call.recorded);
    // The assistant message lists only the accepted calls, so every tool_call id in it gets a tool
    // message.
    run->messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                     {QStringLiteral("content"), reply.content},
                                     {QStringLiteral("tool_calls"), recorded}});
    run->queued = accepted;
    runQueuedToolCalls(run);
}

void LocalAi::runQueuedToolCalls(const std::shared_ptr<ToolRun> &run)
{
    const auto record = [run](const ChatToolCall &call, const QJsonValue &result) {
        // Counts every recorded call, refused ones included.
        ++run->toolCalls;
        run->messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("tool")},
                                         {QStringLiteral("tool_call_id"), call.recorded.value(QStringLiteral("id"))},
                                         {QStringLiteral("name"), call.name},
                                         {QStringLiteral("content"), toolResultText(result)}});
    };
    while (!run->queued.isEmpty()) {
        const ChatToolCall call = run->queued.takeFirst();
        // Arguments that are too long are refused without calling the executor, and the refusal
        // becomes the tool's content.
        if (call.argumentsTooLong()) {
            record(call, QStringLiteral("refused: the arguments hold %1 characters; at most %2 are taken")
                             .arg(call.argumentsChars)
                             .arg(kToolArgumentsMaxChars));
            continue;
        }
        if (!run->executor) {
            record(call, QStringLiteral("no executor"));
            continue;
        }
        // An answer given inside the executor lets this loop go on; one
        // given later goes on from there. Only the first answer counts.
        struct Call
        {
            bool answered = false;
            bool later = false;
        };
        const auto state = std::make_shared<Call>();
        const QPointer<LocalAi> self(this);
        run->executor(call.name, call.arguments, [self, run, call, state, record](const QJsonValue &result) {
            // exchange returns the earlier flag, so any second answer is ignored.
            if (std::exchange(state->answered, true))
                return;
            record(call, result);
            // A later answer resumes the loop with the next queued call. Once LocalAi is gone, the
            // result is still recorded in the run but nothing more is sent.
            if (state->later && self)
                self->runQueuedToolCalls(run);
        });
        // An answer given inside the call lets the loop go on. Otherwise the loop marks the call
        // as answered later and returns, leaving the rest of the queue.
        if (!state->answered) {
            state->later = true;
            return;
        }
    }
    // Reached only from the pass over the queue that empties it.
    sendToolTurn(run);
}
