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

namespace {

// obs-websocket's RequestStatus values used here.
enum Code : int {
    Success = 100,
    MissingRequestType = 203,
    UnknownRequestType = 204,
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

const QStringList kRequestTypes = {
    QStringLiteral("GetVersion"),
    QStringLiteral("GetStats"),
    QStringLiteral("GetSceneList"),
    QStringLiteral("GetCurrentProgramScene"),
    QStringLiteral("SetCurrentProgramScene"),
    QStringLiteral("GetRecordStatus"),
    QStringLiteral("StartRecord"),
    QStringLiteral("StopRecord"),
    QStringLiteral("ToggleRecord"),
    QStringLiteral("GetStreamStatus"),
    QStringLiteral("StartStream"),
    QStringLiteral("StopStream"),
    QStringLiteral("ToggleStream"),
    QStringLiteral("GetInputList"),
    QStringLiteral("GetHotkeyList"),
    QStringLiteral("TriggerHotkeyByName"),
};

const QString kDenied = QStringLiteral("denied by policy");
const QString kTimedRecording = QStringLiteral("a timed recording (--record) runs and ends by itself");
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
    return active ? QStringLiteral("OBS_WEBSOCKET_OUTPUT_STARTED") : QStringLiteral("OBS_WEBSOCKET_OUTPUT_STOPPED");
}

QJsonObject input(const QString &name, const QString &kind)
{
    return {{QStringLiteral("inputName"), name},
            {QStringLiteral("inputKind"), kind},
            {QStringLiteral("unversionedInputKind"), kind}};
}

bool readsTrue(const QObject *object, const char *property)
{
    return object && object->property(property).toBool();
}

} // namespace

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
    const bool phoneInStream = readsTrue(m_phone, "overlayInStream") && readsTrue(m_phone, "listening");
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
    const QString type = request.value(QLatin1String("requestType")).toString();
    const QJsonValue id = request.value(QLatin1String("requestId"));
    const QJsonObject data = request.value(QLatin1String("requestData")).toObject();
    if (type.isEmpty())
        return response(type, id, MissingRequestType);

    if (type == u"GetVersion") {
        return response(
            type, id, Success, {},
            {{QStringLiteral("obsVersion"), QStringLiteral("TavrelStream")},
             {QStringLiteral("obsWebSocketVersion"), QStringLiteral("5.5.0")},
             {QStringLiteral("rpcVersion"), 1},
             {QStringLiteral("platform"), QSysInfo::productType()},
             {QStringLiteral("platformDescription"), QStringLiteral("TavrelStream (obs-websocket compatible)")},
             {QStringLiteral("availableRequests"), QJsonArray::fromStringList(kRequestTypes)},
             {QStringLiteral("supportedImageFormats"), QJsonArray{QStringLiteral("png"), QStringLiteral("jpg")}}});
    }
    if (type == u"GetStats") {
        const QVariantMap telemetry = m_governor ? m_governor->telemetry() : QVariantMap();
        return response(
            type, id, Success, {},
            {{QStringLiteral("cpuUsage"), 0},
             {QStringLiteral("memoryUsage"), telemetry.value(QStringLiteral("workingSetMB")).toDouble()},
             {QStringLiteral("activeFps"), telemetry.value(QStringLiteral("captureFps")).toDouble()},
             {QStringLiteral("renderSkippedFrames"), m_capture ? m_capture->framesSkipped() : 0},
             {QStringLiteral("outputSkippedFrames"), telemetry.value(QStringLiteral("backlogDrops")).toLongLong()},
             {QStringLiteral("webSocketSessionIncomingMessages"), 0},
             {QStringLiteral("webSocketSessionOutgoingMessages"), 0}});
    }
    if (type == u"GetSceneList") {
        QJsonArray scenes;
        const QStringList names = sceneNames();
        for (int i = 0; i < names.size(); ++i)
            scenes.append(QJsonObject{{QStringLiteral("sceneName"), names[i]},
                                      {QStringLiteral("sceneIndex"), i},
                                      {QStringLiteral("sceneUuid"), sceneUuid(names[i])}});
        return response(type, id, Success, {},
                        {{QStringLiteral("currentProgramSceneName"), currentScene()},
                         {QStringLiteral("currentPreviewSceneName"), QJsonValue::Null},
                         {QStringLiteral("scenes"), scenes}});
    }
    if (type == u"GetCurrentProgramScene") {
        const QString scene = currentScene();
        return response(type, id, Success, {},
                        {{QStringLiteral("currentProgramSceneName"), scene}, {QStringLiteral("sceneName"), scene}});
    }
    if (type == u"SetCurrentProgramScene") {
        QJsonObject answer = setScene(data.value(QLatin1String("sceneName")).toString(), requester);
        answer.insert(QStringLiteral("requestType"), type);
        answer.insert(QStringLiteral("requestId"), id);
        return answer;
    }
    if (type == u"GetRecordStatus") {
        // The bytes in the recording's file: what has reached the disk so far
        // (the muxer hands it a fragment at every key frame), the whole file
        // once finished. The encoder's own count runs ahead of the file and
        // leaves out the container; it stands in only for a run without a
        // file, and a run that has encoded nothing yet has written nothing.
        qint64 outputBytes = 0;
        if (m_recorder && m_recorder->bytesWritten() > 0) {
            const QString path = m_recorder->outputPath();
            outputBytes = path.isEmpty() ? m_recorder->bytesWritten() : QFileInfo(path).size();
        }
        return response(type, id, Success, {},
                        {{QStringLiteral("outputActive"), m_recorder && m_recorder->recording()},
                         {QStringLiteral("outputPaused"), false},
                         {QStringLiteral("outputTimecode"), kTimecodeZero},
                         {QStringLiteral("outputDuration"), 0},
                         {QStringLiteral("outputBytes"), outputBytes}});
    }
    if (type == u"StartRecord" || type == u"StopRecord" || type == u"ToggleRecord") {
        QJsonObject answer = recordRequest(type, requester);
        answer.insert(QStringLiteral("requestId"), id);
        return answer;
    }
    if (type == u"GetStreamStatus") {
        return response(type, id, Success, {},
                        {{QStringLiteral("outputActive"), m_server && m_server->running()},
                         {QStringLiteral("outputReconnecting"), false},
                         {QStringLiteral("outputTimecode"), kTimecodeZero},
                         {QStringLiteral("outputDuration"), 0},
                         {QStringLiteral("outputSkippedFrames"), m_server ? m_server->backlogDrops() : 0}});
    }
    if (type == u"StartStream" || type == u"StopStream" || type == u"ToggleStream") {
        QJsonObject answer = streamRequest(type, requester);
        answer.insert(QStringLiteral("requestId"), id);
        return answer;
    }
    if (type == u"GetInputList") {
        QJsonArray inputs{input(QStringLiteral("Desktop"), QStringLiteral("monitor_capture"))};
        if (readsTrue(m_phone, "listening"))
            inputs.append(input(QStringLiteral("Phone camera"), QStringLiteral("tvs_phone_camera")));
        return response(type, id, Success, {}, {{QStringLiteral("inputs"), inputs}});
    }
    if (type == u"GetHotkeyList") {
        QJsonArray hotkeys;
        for (const auto &[name, action] : kHotkeys)
            hotkeys.append(name);
        return response(type, id, Success, {}, {{QStringLiteral("hotkeys"), hotkeys}});
    }
    if (type == u"TriggerHotkeyByName") {
        const QString action = hotkeyAction(data.value(QLatin1String("hotkeyName")).toString());
        if (action.isEmpty())
            return response(type, id, InvalidRequestField, QStringLiteral("unknown hotkey"));
        return submitAction(action, 0, {}, requester) ? response(type, id, Success)
                                                      : response(type, id, RequestProcessingFailed, kDenied);
    }
    return response(type, id, UnknownRequestType, QStringLiteral("TavrelStream does not implement ") + type);
}

// The answer without its requestId (the caller adds it).
QJsonObject ObsWebSocket::setScene(const QString &name, const Requester &requester)
{
    const QString type = QStringLiteral("SetCurrentProgramScene");
    if (!sceneNames().contains(name))
        return response(type, {}, InvalidRequestField, QStringLiteral("unknown scene"));

    if (name == kPrivacy) {
        if (!submitAction(QStringLiteral("MaskScreen"), 0, {}, requester))
            return response(type, {}, RequestProcessingFailed, kDenied);
    } else if (const auto overlay = std::find_if(kOverlayScenes.cbegin(), kOverlayScenes.cend(),
                                                 [&](const auto &entry) { return entry.second == name; });
               overlay != kOverlayScenes.cend()) {
        if (!submitAction(QStringLiteral("SetSceneOverlay"), 0, overlay->first, requester))
            return response(type, {}, RequestProcessingFailed, kDenied);
    } else {
        // Desktop, Desktop + Phone, Phone: the mask goes first, and only
        // through the governor; while it stays on nothing else changes.
        if (m_capture && m_capture->privacyMask() && !submitAction(QStringLiteral("UnmaskScreen"), 0, {}, requester))
            return response(type, {}, RequestProcessingFailed,
                            QStringLiteral("privacy mask is on and policy denied unmasking"));
        if (m_governor && m_governor->sceneOverlay() != u"none")
            submitAction(QStringLiteral("SetSceneOverlay"), 0, QStringLiteral("none"), requester);
        if (m_phone) {
            m_phone->setProperty("overlayInStream", name != kDesktop);
            // The capture's own setter: it compares, remembers the previous
            // layout for the glide and marks the composite for redraw.
            if (m_capture)
                m_capture->setOverlayLayout(name == kPhone ? 1 : 0);
        }
    }
    // The scene as it now derives, which may differ from the one asked for
    // ("Phone" while the phone camera does not listen reads "Desktop").
    broadcastEvent(QStringLiteral("CurrentProgramSceneChanged"), {{QStringLiteral("sceneName"), currentScene()}});
    return response(type, {}, Success);
}

// The answer without its requestId (the caller adds it).
QJsonObject ObsWebSocket::recordRequest(const QString &type, const Requester &requester)
{
    const bool active = m_recorder && m_recorder->recording();
    const bool wanted = type == u"ToggleRecord" ? !active : type == u"StartRecord";
    if (wanted == active)
        return response(type, {}, active ? OutputRunning : OutputNotRunning);
    if (!m_recorder)
        return response(type, {}, NotReady);
    // The end of a timed recording ends the program: a stop from here would
    // take the whole broadcast off the air. Refused, and the audit says so.
    if (m_timedRecording) {
        qCWarning(lcRemote, "obs-websocket: %s refused: %s", qPrintable(type), qPrintable(kTimedRecording));
        if (m_governor)
            m_governor->auditRefusal(type, requester.origin, requester.actor, requester.reason, kTimedRecording);
        return response(type, {}, RequestProcessingFailed, kTimedRecording);
    }
    // Recording has no stream action of its own; the key frame that goes
    // with it is what the governor decides. For anyone but a remote client
    // it is decided first, with the requester's rights and name, and the
    // recorder is touched only when it is allowed.
    if (!requester.remoteClient && !submitAction(QStringLiteral("RequestKeyframe"), 0, {}, requester))
        return response(type, {}, RequestProcessingFailed, kDenied);
    // The encoder reports a failed start only through its status.
    if (wanted)
        m_recorder->startRecording(QString(), 0);
    else
        m_recorder->stopRecording();
    // The live stream gets a key frame, and the operator's audit shows the change.
    if (requester.remoteClient && m_governor)
        m_governor->operatorAction(QStringLiteral("RequestKeyframe"), 0, QString());
    broadcastEvent(QStringLiteral("RecordStateChanged"),
                   {{QStringLiteral("outputActive"), wanted}, {QStringLiteral("outputState"), outputState(wanted)}});
    QJsonObject data;
    if (type == u"ToggleRecord")
        data.insert(QStringLiteral("outputActive"), wanted);
    return response(type, {}, Success, {}, data);
}

// The answer without its requestId (the caller adds it).
QJsonObject ObsWebSocket::streamRequest(const QString &type, const Requester &requester)
{
    const bool active = m_server && m_server->running();
    const bool wanted = type == u"ToggleStream" ? !active : type == u"StartStream";
    if (wanted == active)
        return response(type, {}, active ? OutputRunning : OutputNotRunning);
    if (!submitAction(wanted ? QStringLiteral("StartPublish") : QStringLiteral("StopPublish"), 0, QStringLiteral("lan"),
                      requester))
        return response(type, {}, RequestProcessingFailed, kDenied);
    // Allowed is not started: the viewer server may fail to listen. The
    // client must not be told the stream runs when it does not.
    if (wanted && m_server && !m_server->running())
        return response(type, {}, RequestProcessingFailed,
                        QStringLiteral("the viewer server did not start: ") + redactSecrets(m_server->status()));
    broadcastEvent(QStringLiteral("StreamStateChanged"),
                   {{QStringLiteral("outputActive"), wanted}, {QStringLiteral("outputState"), outputState(wanted)}});
    QJsonObject data;
    if (type == u"ToggleStream")
        data.insert(QStringLiteral("outputActive"), wanted);
    return response(type, {}, Success, {}, data);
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
    QJsonArray results;
    // A batch refused whole is answered as one halted at its first request,
    // which names why; none of its requests has run.
    const QJsonObject first = requests.isEmpty() ? QJsonObject() : requests.first().toObject();
    const auto refuse = [&](int code, const QString &comment) {
        results.append(response(first.value(QLatin1String("requestType")).toString(),
                                first.value(QLatin1String("requestId")), code, comment));
    };
    if (!knownType) {
        refuse(UnsupportedRequestBatchExecutionType, QStringLiteral("unknown executionType; no request was run"));
    } else if (requests.size() > kMaxBatchRequests) {
        refuse(RequestFieldOutOfRange, QStringLiteral("a RequestBatch may hold at most %1 requests; this one holds "
                                                      "%2, and none was run")
                                           .arg(kMaxBatchRequests)
                                           .arg(requests.size()));
    } else {
        for (const QJsonValue &request : requests) {
            const QJsonObject result = handleRequest(request.toObject());
            results.append(result);
            if (haltOnFailure && !result.value(QLatin1String("requestStatus")).toObject().value(u"result").toBool())
                break;
        }
    }
    return {{QStringLiteral("requestId"), batch.value(QLatin1String("requestId"))},
            {QStringLiteral("results"), results}};
}
