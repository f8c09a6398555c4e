// The request dispatcher of the obs-websocket server: the application as a
// small OBS. Seven fixed scenes derive from the privacy mask, the governor's
// scene overlay and the phone camera; "record" is the recording encoder and
// "stream" the local-network viewer server. Nothing is kept here: every
// answer is read from the linked objects at the moment of the request.
#include "core/logcategories.h"
#include "core/secrets.h"
#include "platforms/obswebsocket.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSysInfo>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <utility>

namespace {

// obs-websocket's RequestStatus values used here.
enum Code : int {
    Success = 100,
    MissingRequestType = 203,
    UnknownRequestType = 204,
    GenericError = 205,
    UnsupportedRequestBatchExecutionType = 206,
    NotReady = 207,
    InvalidRequestField = 400,
    RequestFieldOutOfRange = 402,
    OutputRunning = 500,
    OutputNotRunning = 501,
    RequestProcessingFailed = 702,
};

const QString kDesktop = QStringLiteral("Desktop");
const QString kDesktopPhone = QStringLiteral("Desktop + Phone");
const QString kPhone = QStringLiteral("Phone");
const QString kPrivacy = QStringLiteral("Privacy");

// Scene overlays of the governor and the scenes that show them.
const QList<std::pair<QString, QString>> kOverlayScenes = {
    {QStringLiteral("starting-soon"), QStringLiteral("Starting Soon")},
    {QStringLiteral("be-right-back"), QStringLiteral("Be Right Back")},
    {QStringLiteral("stream-ending"), QStringLiteral("Stream Ending")},
};

const QList<std::pair<QString, QString>> kHotkeys = {
    {QStringLiteral("TVS.PrivacyMask"), QStringLiteral("MaskScreen")},
    {QStringLiteral("TVS.Keyframe"), QStringLiteral("RequestKeyframe")},
    {QStringLiteral("TVS.RestartCapture"), QStringLiteral("RestartCapture")},
};

const QString kDenied = QStringLiteral("denied by policy");
const QString kMaskStays = QStringLiteral("the privacy mask is on: the scene stays Privacy until it is lifted");
const QString kTimedRecording = QStringLiteral("a timed recording (--record) runs and ends by itself");
const QString kRecordStopping = QStringLiteral("the recording is stopping: its file is being finished");
const QString kRecordStillFinishing =
    QStringLiteral("the last recording's file is still being finished; start again once it is saved");
const QString kNoPicture = QStringLiteral("the recording was stopped before its first picture; no file was written");

const QString kOutputStarting = QStringLiteral("OBS_WEBSOCKET_OUTPUT_STARTING");
const QString kOutputStarted = QStringLiteral("OBS_WEBSOCKET_OUTPUT_STARTED");
const QString kOutputStopping = QStringLiteral("OBS_WEBSOCKET_OUTPUT_STOPPING");
const QString kOutputStopped = QStringLiteral("OBS_WEBSOCKET_OUTPUT_STOPPED");

// The record output's state, as obs-websocket names it, for the recorder's;
// empty for a state that is no recording's (idle, a live run).
QString recordOutputState(StreamEncoder::State state)
{
    using State = StreamEncoder::State;
    switch (state) {
    case State::Waiting:
        return kOutputStarting;
    case State::Recording:
    case State::SizeChanged:
    case State::EncodeFailed:
        return kOutputStarted;
    case State::Finishing:
        return kOutputStopping;
    case State::Saved:
    case State::Incomplete:
    case State::Stopped:
    case State::OpenFailed:
        return kOutputStopped;
    case State::Idle:
    case State::Streaming:
    case State::StreamEnded:
        break;
    }
    return {};
}
const QString kTimecodeZero = QStringLiteral("00:00:00.000");

QJsonObject response(const QString &type, const QJsonValue &id, int code, const QString &comment = {},
                     const QJsonObject &data = {})
{
    QJsonObject status{{QStringLiteral("result"), code == Success}, {QStringLiteral("code"), code}};
    if (!comment.isEmpty())
        status.insert(QStringLiteral("comment"), comment);
    QJsonObject result{{QStringLiteral("requestType"), type},
                       {QStringLiteral("requestId"), id},
                       {QStringLiteral("requestStatus"), status}};
    if (!data.isEmpty())
        result.insert(QStringLiteral("responseData"), data);
    return result;
}

QString sceneUuid(const QString &name)
{
    return QStringLiteral("tvs-") + name.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

QString outputState(bool active)
{
    return active ? kOutputStarted : kOutputStopped;
}

QJsonObject input(const QString &name, const QString &kind)
{
    return {{QStringLiteral("inputName"), name},
            {QStringLiteral("inputKind"), kind},
            {QStringLiteral("unversionedInputKind"), kind}};
}

// Bytes of a value in compact JSON.
qint64 jsonBytes(const QJsonValue &value)
{
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).size() - 2;
}

// The most any request's own answer adds to what it echoes (GetVersion's,
// the largest, is under 1 KiB).
constexpr qint64 kOwnAnswerBytes = 4096;
// What an answer that cannot echo a request in full keeps of it.
constexpr int kMaxEchoedTypeChars = 256;
constexpr qint64 kMaxEchoedIdBytes = 1024;

// The largest answer a request can have: what it echoes (its type twice,
// once in a comment, and its id) and our own part.
qint64 answerBytesAtMost(const QJsonObject &request)
{
    const QJsonValue type = request.value(QLatin1String("requestType"));
    return 2 * jsonBytes(type) + jsonBytes(request.value(QLatin1String("requestId"))) + kOwnAnswerBytes;
}

// The answer to a request that was not run because its answer could be
// larger than an answer may be; it echoes only what fits.
QJsonObject tooLargeAnswer(const QJsonObject &request, qint64 maxAnswerBytes)
{
    const QJsonValue id = request.value(QLatin1String("requestId"));
    return response(request.value(QLatin1String("requestType")).toString().left(kMaxEchoedTypeChars),
                    jsonBytes(id) <= kMaxEchoedIdBytes ? id : QJsonValue(QJsonValue::Null), GenericError,
                    QStringLiteral("the answer to this request could be larger than the %1 bytes an answer may "
                                   "hold; it was not run (shorten its requestType or requestId)")
                        .arg(maxAnswerBytes));
}

} // namespace

struct ObsWebSocket::Call
{
    QString type;
    QJsonValue id;
    QJsonObject data;
    const Requester &requester;
    QWebSocket *client = nullptr; // where a later answer goes; null: answered at once

    QJsonObject answer(int code, const QString &comment = {}, const QJsonObject &responseData = {}) const
    {
        return response(type, id, code, comment, responseData);
    }
};

QStringList ObsWebSocket::sceneNames()
{
    QStringList names{kDesktop, kDesktopPhone, kPhone, kPrivacy};
    for (const auto &[overlay, scene] : kOverlayScenes)
        names << scene;
    return names;
}

QString ObsWebSocket::currentScene() const
{
    if (m_capture && m_capture->privacyMask())
        return kPrivacy;
    if (m_governor) {
        for (const auto &[overlay, scene] : kOverlayScenes) {
            if (m_governor->sceneOverlay() == overlay)
                return scene;
        }
    }
    const bool phoneInStream = m_phone && m_phone->overlayInStream() && m_phone->listening();
    if (!phoneInStream)
        return kDesktop;
    return m_capture && m_capture->overlayLayout() == 1 ? kPhone : kDesktopPhone;
}

QString ObsWebSocket::hotkeyAction(const QString &hotkeyName)
{
    for (const auto &[hotkey, action] : kHotkeys) {
        if (hotkey == hotkeyName) // exact: hotkey names are case-sensitive in OBS
            return action;
    }
    return {};
}

bool ObsWebSocket::submitAction(const QString &name, int value, const QString &target, const Requester &requester)
{
    StreamAction action;
    if (!m_governor || !actionTypeFromName(name, action))
        return false;
    action.value = value;
    action.target = target;
    action.origin = requester.origin;
    action.actor = requester.actor;
    action.reason = requester.reason;
    return m_governor->submit(action) == Verdict::Allow;
}

QJsonObject ObsWebSocket::handleRequest(const QJsonObject &request, const Requester &requester)
{
    return handleRequest(request, requester, nullptr);
}

QJsonObject ObsWebSocket::handleRequest(const QJsonObject &request, const Requester &requester, QWebSocket *client)
{
    const Call call{request.value(QLatin1String("requestType")).toString(), request.value(QLatin1String("requestId")),
                    request.value(QLatin1String("requestData")).toObject(), requester, client};
    if (call.type.isEmpty())
        return call.answer(MissingRequestType);
    for (const auto &[name, handler] : requestTable()) {
        if (name == call.type)
            return handler(*this, call);
    }
    return call.answer(UnknownRequestType, QStringLiteral("TavrelStream does not implement ") + call.type);
}

QJsonObject ObsWebSocket::answerWithin(const QJsonObject &request, const Requester &requester, qint64 maxAnswerBytes,
                                       QWebSocket *client)
{
    if (answerBytesAtMost(request) > maxAnswerBytes)
        return tooLargeAnswer(request, maxAnswerBytes);
    return handleRequest(request, requester, client);
}

// Every request type the server answers, in the order GetVersion lists them.
const QList<std::pair<QString, ObsWebSocket::RequestHandler>> &ObsWebSocket::requestTable()
{
    static const QList<std::pair<QString, RequestHandler>> table = {
        {QStringLiteral("GetVersion"),
         [](ObsWebSocket &, const Call &call) {
             QJsonArray available;
             for (const auto &entry : requestTable())
                 available.append(entry.first);
             return call.answer(
                 Success, {},
                 {{QStringLiteral("obsVersion"), QStringLiteral("TavrelStream")},
                  {QStringLiteral("obsWebSocketVersion"), QStringLiteral("5.5.0")},
                  {QStringLiteral("rpcVersion"), 1},
                  {QStringLiteral("platform"), QSysInfo::productType()},
                  {QStringLiteral("platformDescription"), QStringLiteral("TavrelStream (obs-websocket compatible)")},
                  {QStringLiteral("availableRequests"), available},
                  {QStringLiteral("supportedImageFormats"), QJsonArray{QStringLiteral("png"), QStringLiteral("jpg")}}});
         }},
        {QStringLiteral("GetStats"),
         [](ObsWebSocket &obs, const Call &call) {
             const QVariantMap telemetry = obs.m_governor ? obs.m_governor->telemetry() : QVariantMap();
             return call.answer(
                 Success, {},
                 {{QStringLiteral("cpuUsage"), 0},
                  {QStringLiteral("memoryUsage"), telemetry.value(QStringLiteral("workingSetMB")).toDouble()},
                  {QStringLiteral("activeFps"), telemetry.value(QStringLiteral("captureFps")).toDouble()},
                  {QStringLiteral("renderSkippedFrames"), obs.m_capture ? obs.m_capture->framesSkipped() : 0},
                  {QStringLiteral("outputSkippedFrames"), telemetry.value(QStringLiteral("backlogDrops")).toLongLong()},
                  {QStringLiteral("webSocketSessionIncomingMessages"), 0},
                  {QStringLiteral("webSocketSessionOutgoingMessages"), 0}});
         }},
        {QStringLiteral("GetSceneList"),
         [](ObsWebSocket &obs, const Call &call) {
             QJsonArray scenes;
             const QStringList names = sceneNames();
             for (int i = 0; i < names.size(); ++i)
                 scenes.append(QJsonObject{{QStringLiteral("sceneName"), names[i]},
                                           {QStringLiteral("sceneIndex"), i},
                                           {QStringLiteral("sceneUuid"), sceneUuid(names[i])}});
             return call.answer(Success, {},
                                {{QStringLiteral("currentProgramSceneName"), obs.currentScene()},
                                 {QStringLiteral("currentPreviewSceneName"), QJsonValue::Null},
                                 {QStringLiteral("scenes"), scenes}});
         }},
        {QStringLiteral("GetCurrentProgramScene"),
         [](ObsWebSocket &obs, const Call &call) {
             const QString scene = obs.currentScene();
             return call.answer(
                 Success, {},
                 {{QStringLiteral("currentProgramSceneName"), scene}, {QStringLiteral("sceneName"), scene}});
         }},
        {QStringLiteral("SetCurrentProgramScene"),
         [](ObsWebSocket &obs, const Call &call) { return obs.setScene(call); }},
        {QStringLiteral("GetRecordStatus"),
         [](ObsWebSocket &obs, const Call &call) {
             // The bytes in the recording's file: what has reached the disk so
             // far (the muxer hands it a fragment at every key frame), the
             // whole file once finished. The encoder's own count runs ahead
             // of the file and leaves out the container; it stands in only
             // for a run without a file, and a run that has encoded nothing
             // yet has written nothing.
             const StreamEncoder *recorder = obs.m_recorder;
             qint64 outputBytes = 0;
             if (recorder && recorder->bytesWritten() > 0) {
                 const QString path = recorder->outputPath();
                 outputBytes = path.isEmpty() ? recorder->bytesWritten() : QFileInfo(path).size();
             }
             return call.answer(Success, {},
                                {{QStringLiteral("outputActive"), recorder && recorder->recording()},
                                 {QStringLiteral("outputPaused"), false},
                                 {QStringLiteral("outputTimecode"), kTimecodeZero},
                                 {QStringLiteral("outputDuration"), 0},
                                 {QStringLiteral("outputBytes"), outputBytes}});
         }},
        {QStringLiteral("StartRecord"), [](ObsWebSocket &obs, const Call &call) { return obs.recordRequest(call); }},
        {QStringLiteral("StopRecord"), [](ObsWebSocket &obs, const Call &call) { return obs.recordRequest(call); }},
        {QStringLiteral("ToggleRecord"), [](ObsWebSocket &obs, const Call &call) { return obs.recordRequest(call); }},
        {QStringLiteral("GetStreamStatus"),
         [](ObsWebSocket &obs, const Call &call) {
             const StreamServer *server = obs.m_server;
             return call.answer(Success, {},
                                {{QStringLiteral("outputActive"), server && server->running()},
                                 {QStringLiteral("outputReconnecting"), false},
                                 {QStringLiteral("outputTimecode"), kTimecodeZero},
                                 {QStringLiteral("outputDuration"), 0},
                                 {QStringLiteral("outputSkippedFrames"), server ? server->backlogDrops() : 0}});
         }},
        {QStringLiteral("StartStream"), [](ObsWebSocket &obs, const Call &call) { return obs.streamRequest(call); }},
        {QStringLiteral("StopStream"), [](ObsWebSocket &obs, const Call &call) { return obs.streamRequest(call); }},
        {QStringLiteral("ToggleStream"), [](ObsWebSocket &obs, const Call &call) { return obs.streamRequest(call); }},
        {QStringLiteral("GetInputList"),
         [](ObsWebSocket &obs, const Call &call) {
             QJsonArray inputs{input(QStringLiteral("Desktop"), QStringLiteral("monitor_capture"))};
             if (obs.m_phone && obs.m_phone->listening())
                 inputs.append(input(QStringLiteral("Phone camera"), QStringLiteral("tvs_phone_camera")));
             return call.answer(Success, {}, {{QStringLiteral("inputs"), inputs}});
         }},
        {QStringLiteral("GetHotkeyList"),
         [](ObsWebSocket &, const Call &call) {
             QJsonArray hotkeys;
             for (const auto &[name, action] : kHotkeys)
                 hotkeys.append(name);
             return call.answer(Success, {}, {{QStringLiteral("hotkeys"), hotkeys}});
         }},
        {QStringLiteral("TriggerHotkeyByName"),
         [](ObsWebSocket &obs, const Call &call) {
             const QString action = hotkeyAction(call.data.value(QLatin1String("hotkeyName")).toString());
             if (action.isEmpty())
                 return call.answer(InvalidRequestField, QStringLiteral("unknown hotkey"));
             return obs.submitAction(action, 0, {}, call.requester) ? call.answer(Success)
                                                                    : call.answer(RequestProcessingFailed, kDenied);
         }},
    };
    return table;
}

QJsonObject ObsWebSocket::setScene(const Call &call)
{
    const QString name = call.data.value(QLatin1String("sceneName")).toString();
    if (!sceneNames().contains(name))
        return call.answer(InvalidRequestField, QStringLiteral("unknown scene"));

    const auto masked = [this] { return m_capture && m_capture->privacyMask(); };
    if (name == kPrivacy) {
        if (!submitAction(QStringLiteral("MaskScreen"), 0, {}, call.requester))
            return call.answer(RequestProcessingFailed, kDenied);
    } else if (const auto overlay = std::find_if(kOverlayScenes.cbegin(), kOverlayScenes.cend(),
                                                 [&](const auto &entry) { return entry.second == name; });
               overlay != kOverlayScenes.cend()) {
        // The mask covers every overlay and only a desktop scene lifts it:
        // the scene would stay Privacy, so nothing is changed and the
        // client is told so rather than told it switched.
        if (masked())
            return call.answer(RequestProcessingFailed, kMaskStays);
        if (!submitAction(QStringLiteral("SetSceneOverlay"), 0, overlay->first, call.requester))
            return call.answer(RequestProcessingFailed, kDenied);
    } else {
        // Desktop, Desktop + Phone, Phone: the mask goes first, and only
        // through the governor; while it stays on nothing else changes.
        if (masked() && !submitAction(QStringLiteral("UnmaskScreen"), 0, {}, call.requester))
            return call.answer(RequestProcessingFailed,
                               QStringLiteral("privacy mask is on and policy denied unmasking"));
        if (m_governor && m_governor->sceneOverlay() != u"none")
            submitAction(QStringLiteral("SetSceneOverlay"), 0, QStringLiteral("none"), call.requester);
        if (m_phone) {
            m_phone->setOverlayInStream(name != kDesktop);
            // The capture's own setter: it compares, remembers the previous
            // layout for the glide and marks the composite for redraw.
            if (m_capture)
                m_capture->setOverlayLayout(name == kPhone ? 1 : 0);
        }
    }
    // The scene as it now derives, which may differ from the one asked for
    // ("Phone" while the phone camera does not listen reads "Desktop").
    broadcastEvent(QStringLiteral("CurrentProgramSceneChanged"), {{QStringLiteral("sceneName"), currentScene()}});
    return call.answer(Success);
}

QJsonObject ObsWebSocket::recordRequest(const Call &call)
{
    const StreamEncoder::State state = m_recorder ? m_recorder->state() : StreamEncoder::State::Idle;
    // A stop is under way (its file is being finished): it is not asked or
    // reported a second time, and nothing starts before it is done.
    if (state == StreamEncoder::State::Finishing)
        return call.type == u"StartRecord" ? call.answer(OutputRunning, kRecordStillFinishing)
                                           : call.answer(OutputNotRunning, kRecordStopping);
    const bool active = m_recorder && m_recorder->recording();
    const bool wanted = call.type == u"ToggleRecord" ? !active : call.type == u"StartRecord";
    if (wanted == active)
        return call.answer(active ? OutputRunning : OutputNotRunning);
    if (!m_recorder)
        return call.answer(NotReady);
    const Requester &requester = call.requester;
    // The end of a timed recording ends the program: a stop from here would
    // take the whole broadcast off the air. Refused, and the audit says so.
    if (m_timedRecording) {
        qCWarning(lcRemote, "obs-websocket: %s refused: %s", qPrintable(call.type), qPrintable(kTimedRecording));
        if (m_governor)
            m_governor->auditRefusal(call.type, requester.origin, requester.actor, requester.reason, kTimedRecording);
        return call.answer(RequestProcessingFailed, kTimedRecording);
    }
    // Recording has no stream action of its own; the key frame that goes
    // with it is what the governor decides. For anyone but a remote client
    // it is decided first, with the requester's rights and name, and the
    // recorder is touched only when it is allowed.
    if (!requester.remoteClient && !submitAction(QStringLiteral("RequestKeyframe"), 0, {}, requester))
        return call.answer(RequestProcessingFailed, kDenied);
    // The encoder reports a failed start only through its states, which the
    // events follow.
    const QString path = m_recorder->outputPath();
    if (wanted)
        m_recorder->startRecording(QString(), 0);
    else
        m_recorder->stopRecording();
    // The live stream gets a key frame, and the operator's audit shows the change.
    if (requester.remoteClient && m_governor)
        m_governor->operatorAction(QStringLiteral("RequestKeyframe"), 0, QString());
    m_followingRecording = true;
    sendRecordState(wanted ? kOutputStarting : kOutputStopping);
    const bool toggle = call.type == u"ToggleRecord";
    if (wanted)
        return call.answer(Success, {}, toggle ? QJsonObject{{QStringLiteral("outputActive"), true}} : QJsonObject());
    // A client hears of its stop once the file is finished (or known to be
    // lost), with the file's path.
    if (call.client) {
        const qint64 serial = ++m_recordStopSerial;
        m_recordStopAnswers.append({call.client, call.type, call.id, serial});
        QTimer::singleShot(kRecordStopAnswerMs, this, [this, serial] { answerRecordStopLate(serial); });
        return {};
    }
    // In a batch or for the governor's tool the answer cannot wait: what is
    // known now. A run without a picture yet has none to save.
    if (state == StreamEncoder::State::Waiting)
        return call.answer(RequestProcessingFailed, kNoPicture);
    return call.answer(Success, {},
                       toggle ? QJsonObject{{QStringLiteral("outputActive"), false}}
                              : QJsonObject{{QStringLiteral("outputPath"), path}});
}

// RecordStateChanged, as the recording started or stopped here goes
// through its states; the stops that wait for its end are answered at it.
void ObsWebSocket::followRecorderState()
{
    if (!m_recorder)
        return;
    const QString outputState = recordOutputState(m_recorder->state());
    if (m_followingRecording && !outputState.isEmpty())
        sendRecordState(outputState);
    if (outputState == kOutputStopped) {
        m_followingRecording = false;
        answerRecordStops();
    }
}

void ObsWebSocket::sendRecordState(const QString &outputState)
{
    if (outputState == m_recordOutputState)
        return;
    m_recordOutputState = outputState;
    // The file's name once it is finished, as obs-websocket gives it; null
    // in every other state, and when no file was kept.
    const bool kept = m_recorder && (m_recorder->state() == StreamEncoder::State::Saved ||
                                     m_recorder->state() == StreamEncoder::State::Incomplete);
    const QJsonValue path = outputState == kOutputStopped && kept && !m_recorder->outputPath().isEmpty()
                                ? QJsonValue(m_recorder->outputPath())
                                : QJsonValue(QJsonValue::Null);
    broadcastEvent(QStringLiteral("RecordStateChanged"),
                   {{QStringLiteral("outputActive"), outputState == kOutputStarted},
                    {QStringLiteral("outputState"), outputState},
                    {QStringLiteral("outputPath"), path}});
}

// The recording ended: each stop that waited for it gets its answer, unless
// its client has left meanwhile.
void ObsWebSocket::answerRecordStops()
{
    const QList<RecordStopAnswer> waiting = std::exchange(m_recordStopAnswers, {});
    const StreamEncoder::State state = m_recorder->state();
    const QString status = redactSecrets(m_recorder->status());
    for (const RecordStopAnswer &stop : waiting) {
        QJsonObject answer;
        if (state == StreamEncoder::State::Saved)
            answer = response(stop.type, stop.id, Success, {},
                              stop.type == u"ToggleRecord"
                                  ? QJsonObject{{QStringLiteral("outputActive"), false}}
                                  : QJsonObject{{QStringLiteral("outputPath"), m_recorder->outputPath()}});
        else if (state == StreamEncoder::State::Stopped)
            answer = response(stop.type, stop.id, RequestProcessingFailed, kNoPicture);
        else
            answer = response(stop.type, stop.id, RequestProcessingFailed,
                              QStringLiteral("the recording was not saved: ") + status);
        sendLaterAnswer(stop.client, answer);
    }
}

void ObsWebSocket::answerRecordStopLate(qint64 serial)
{
    const auto it = std::find_if(m_recordStopAnswers.begin(), m_recordStopAnswers.end(),
                                 [serial](const RecordStopAnswer &stop) { return stop.serial == serial; });
    if (it == m_recordStopAnswers.end())
        return;
    const RecordStopAnswer stop = *it;
    m_recordStopAnswers.erase(it);
    sendLaterAnswer(stop.client, response(stop.type, stop.id, RequestProcessingFailed,
                                          QStringLiteral("the recording's file was not finished within %1 s; "
                                                         "RecordStateChanged tells when it is")
                                              .arg(kRecordStopAnswerMs / 1000)));
}

QJsonObject ObsWebSocket::streamRequest(const Call &call)
{
    const bool active = m_server && m_server->running();
    const bool wanted = call.type == u"ToggleStream" ? !active : call.type == u"StartStream";
    if (wanted == active)
        return call.answer(active ? OutputRunning : OutputNotRunning);
    if (!submitAction(wanted ? QStringLiteral("StartPublish") : QStringLiteral("StopPublish"), 0, QStringLiteral("lan"),
                      call.requester))
        return call.answer(RequestProcessingFailed, kDenied);
    // Allowed is not started: the viewer server may fail to listen. The
    // client must not be told the stream runs when it does not.
    if (wanted && m_server && !m_server->running())
        return call.answer(RequestProcessingFailed,
                           QStringLiteral("the viewer server did not start: ") + redactSecrets(m_server->status()));
    broadcastEvent(QStringLiteral("StreamStateChanged"),
                   {{QStringLiteral("outputActive"), wanted}, {QStringLiteral("outputState"), outputState(wanted)}});
    QJsonObject data;
    if (call.type == u"ToggleStream")
        data.insert(QStringLiteral("outputActive"), wanted);
    return call.answer(Success, {}, data);
}

QJsonObject ObsWebSocket::handleBatch(const QJsonObject &batch)
{
    const QJsonArray requests = batch.value(QLatin1String("requests")).toArray();
    const QJsonValue executionType = batch.value(QLatin1String("executionType"));
    const bool haltOnFailure = batch.value(QLatin1String("haltOnFailure")).toBool(false);
    // Every request here is answered at once, one after the other, so the
    // three execution types (realtime, per frame, parallel) come to the same.
    const bool knownType = executionType.isUndefined() || executionType.isNull() ||
                           (executionType.isDouble() && executionType.toDouble() >= 0 &&
                            executionType.toDouble() <= 2 && executionType.toInt(-1) == executionType.toDouble());
    // The batch's own id is echoed first; an id too large to leave room for
    // any answer is not.
    QJsonValue batchId = batch.value(QLatin1String("requestId"));
    if (jsonBytes(batchId) > kMaxAnswerBytes / 2)
        batchId = QJsonValue::Null;
    qint64 roomBytes = kMaxAnswerBytes - jsonBytes(batchId) - kOwnAnswerBytes;
    QJsonArray results;
    // A batch refused whole is answered as one halted at its first request,
    // which names why; none of its requests has run.
    const QJsonObject first = requests.isEmpty() ? QJsonObject() : requests.first().toObject();
    const auto refuse = [&](int code, const QString &comment) {
        const QJsonObject answer = tooLargeAnswer(first, kMaxAnswerBytes);
        results.append(response(answer.value(u"requestType").toString(), answer.value(u"requestId"), code, comment));
    };
    if (!knownType) {
        refuse(UnsupportedRequestBatchExecutionType, QStringLiteral("unknown executionType; no request was run"));
    } else if (requests.size() > kMaxBatchRequests) {
        refuse(RequestFieldOutOfRange, QStringLiteral("a RequestBatch may hold at most %1 requests; this one holds "
                                                      "%2, and none was run")
                                           .arg(kMaxBatchRequests)
                                           .arg(requests.size()));
    } else {
        for (const QJsonValue &value : requests) {
            const QJsonObject request = value.toObject();
            // A request whose answer could overflow what is left is not run,
            // and neither is any after it: the client learns where it stopped.
            if (answerBytesAtMost(request) > roomBytes) {
                results.append(tooLargeAnswer(request, kMaxAnswerBytes));
                break;
            }
            const QJsonObject result = handleRequest(request);
            results.append(result);
            roomBytes -= jsonBytes(result);
            if (haltOnFailure && !result.value(QLatin1String("requestStatus")).toObject().value(u"result").toBool())
                break;
        }
    }
    return {{QStringLiteral("requestId"), batchId}, {QStringLiteral("results"), results}};
}
