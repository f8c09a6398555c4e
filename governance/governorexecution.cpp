// How each decided stream action reaches its object: the capture, the live
// encoder, the viewer server, the replay buffer, the platform objects, or the
// governor's own on-air state that the interface shows.
#include "governance/governor.h"

#include "governance/governorpeers.h"
#include "platforms/twitchchannel.h"
#include "platforms/twitchchat.h"
#include "platforms/youtubeservice.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

const QString kOverlayPath = QStringLiteral(":/assets/premium/overlays/%1.png");

} // namespace

bool Governor::startPublish(const QString &target)
{
    if (target == u"twitch")
        return GovernorPeers::startPublisher(m_twitchPublish, true).value_or(false);
    if (target == u"youtube")
        return m_youtubePublish && m_youtubePublish->start();
    return m_server && m_server->start();
}

bool Governor::stopPublish(const QString &target)
{
    if (target == u"twitch")
        return GovernorPeers::stopPublisher(m_twitchPublish, true);
    if (target == u"youtube")
        return stopYouTube();
    bool reached = false;
    if (m_server) {
        m_server->stop();
        reached = true;
    }
    if (target.isEmpty()) {
        reached = GovernorPeers::stopPublisher(m_twitchPublish, true) || reached;
        reached = stopYouTube() || reached;
    }
    return reached;
}

bool Governor::stopYouTube()
{
    if (!m_youtubePublish)
        return false;
    m_youtubePublish->stop();
    return true;
}

void Governor::setSceneOverlayTo(const QString &name)
{
    m_sceneOverlay = name.isEmpty() ? QStringLiteral("none") : name;
    if (m_capture)
        m_capture->setSceneOverlay(m_sceneOverlay == u"none" ? QString() : kOverlayPath.arg(m_sceneOverlay));
    emit directorChanged();
}

// Runs a decided action on its object. True when it reached a wired object
// and, where the object answers at once, that answer was success.
bool Governor::execute(const StreamAction &action)
{
    switch (action.type) {
    case ActionType::SetBitrate:
        if (!m_liveEncoder)
            return false;
        m_liveEncoder->setBitrateKbps(action.value);
        m_lastAppliedBitrateKbps = action.value;
        return true;
    case ActionType::SetMaxFps:
        if (!m_capture)
            return false;
        m_capture->setMaxFps(action.value);
        return true;
    case ActionType::RequestKeyframe:
        if (!m_liveEncoder)
            return false;
        m_liveEncoder->requestKeyframe();
        return true;
    case ActionType::MaskScreen:
        if (!m_capture)
            return false;
        m_capture->setPrivacyMask(true);
        return true;
    case ActionType::UnmaskScreen:
        m_privacyRuleMasked = false;
        if (!m_capture)
            return false;
        m_capture->setPrivacyMask(false);
        return true;
    case ActionType::RestartCapture:
        if (!m_capture)
            return false;
        m_capture->setActive(false);
        m_capture->setActive(true);
        return true;
    case ActionType::StartPublish:
        return startPublish(action.target);
    case ActionType::StopPublish:
        return stopPublish(action.target);
    case ActionType::Rollback: {
        bool reached = false;
        // Kept within the policy as the engine would keep a SetBitrate: the
        // recorded value may predate a lower ceiling.
        if (m_liveEncoder && m_knownGoodBitrateKbps > 0) {
            const qint32 kbps =
                std::clamp(m_knownGoodBitrateKbps, m_policy.bitrateFloorKbps, m_policy.bitrateCeilingKbps);
            m_liveEncoder->setBitrateKbps(kbps);
            m_lastAppliedBitrateKbps = kbps;
            reached = true;
        }
        if (m_capture && m_knownGoodMaxFps > 0) {
            m_capture->setMaxFps(std::clamp(m_knownGoodMaxFps, m_policy.minFps, m_policy.maxFps));
            reached = true;
        }
        return reached;
    }
    case ActionType::SetResolution:
        if (!m_liveEncoder)
            return false;
        m_liveEncoder->setScalePercent(action.value);
        return true;
    case ActionType::ShowCaption:
        // Shown over the preview by the interface, sent to the viewers as text; never drawn into the frame.
        m_caption = action.target;
        if (m_server)
            m_server->broadcastText(QString::fromUtf8(
                QJsonDocument(QJsonObject{{QStringLiteral("caption"), m_caption}}).toJson(QJsonDocument::Compact)));
        emit directorChanged();
        return true;
    case ActionType::ClearCaption:
        m_caption.clear();
        if (m_server)
            m_server->broadcastText(QStringLiteral("{\"caption\":\"\"}"));
        emit directorChanged();
        return true;
    case ActionType::ShowBrowserSource:
        // The interface renders the page and feeds it to the capture's browser layer.
        m_browserSource = action.target;
        emit directorChanged();
        return true;
    case ActionType::HideBrowserSource:
        m_browserSource.clear();
        emit directorChanged();
        if (m_capture)
            m_capture->setBrowserLayer(QImage());
        return true;
    case ActionType::SendTwitchChat:
        if (!m_twitchChat)
            return false;
        m_twitchChat->sendChatMessage(action.target);
        return true;
    case ActionType::ManageTwitchChannel:
        if (!m_twitchChannel)
            return false;
        m_twitchChannel->executeApproved(action.target);
        return true;
    case ActionType::YouTubeAction:
        if (!m_youtubeService)
            return false;
        m_youtubeService->executeApproved(action.target);
        return true;
    case ActionType::SetSceneOverlay:
        setSceneOverlayTo(action.target);
        return m_capture != nullptr;
    case ActionType::SaveReplay:
        // Always the buffer's own location: the target is never a file path.
        return m_replayBuffer && !m_replayBuffer->save(QString()).isEmpty();
    default:
        return false;
    }
}
