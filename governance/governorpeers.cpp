/*
 * Checks through Qt's meta-object system whether a plain QObject offers the publisher members,
 * then reads its state or starts and stops it. Each public call first runs isPublisher, which
 * looks up every member by exact signature and type. Any mismatch makes the peer count as no
 * publisher. Calls use a direct connection, so the peer runs synchronously on the caller's thread.
 */
#include "governance/governorpeers.h"

#include <QMetaMethod>
#include <QMetaProperty>

namespace {

// Gives an invalid QMetaMethod for a null peer, an unknown signature or a different return type,
// so callers only test isValid(). The signature must be in normalized form, such as "start()".
QMetaMethod methodOf(const QObject *peer, const char *signature, QMetaType::Type result)
{
    if (!peer)
        return {};
    const QMetaObject *meta = peer->metaObject();
    const int index = meta->indexOfMethod(signature);
    if (index < 0)
        return {};
    const QMetaMethod method = meta->method(index);
    return method.returnType() == result ? method : QMetaMethod();
}

// Works like methodOf, but also refuses a property that cannot be read.
QMetaProperty propertyOf(const QObject *peer, const char *name, QMetaType::Type type)
{
    if (!peer)
        return {};
    const QMetaObject *meta = peer->metaObject();
    const int index = meta->indexOfProperty(name);
    if (index < 0)
        return {};
    const QMetaProperty property = meta->property(index);
    return property.isReadable() && property.typeId() == type ? property : QMetaProperty();
}

} // namespace

bool GovernorPeers::isPublisher(const QObject *peer, bool withIngest)
{
    return methodOf(peer, "start()", QMetaType::Bool).isValid() &&
           methodOf(peer, "stop()", QMetaType::Void).isValid() &&
           propertyOf(peer, "publishing", QMetaType::Bool).isValid() &&
           propertyOf(peer, "packetsSent", QMetaType::Int).isValid() &&
           (!withIngest || propertyOf(peer, "ingestName", QMetaType::QString).isValid());
}

std::optional<GovernorPeers::PublisherState> GovernorPeers::publisherState(const QObject *peer, bool withIngest)
{
    if (!isPublisher(peer, withIngest))
        return std::nullopt;
    PublisherState state;
    state.publishing = propertyOf(peer, "publishing", QMetaType::Bool).read(peer).toBool();
    state.packetsSent = propertyOf(peer, "packetsSent", QMetaType::Int).read(peer).toInt();
    // Without withIngest, ingestName stays empty.
    if (withIngest)
        state.ingestName = propertyOf(peer, "ingestName", QMetaType::QString).read(peer).toString();
    return state;
}

std::optional<bool> GovernorPeers::startPublisher(QObject *peer, bool withIngest)
{
    if (!isPublisher(peer, withIngest))
        return std::nullopt;
    bool started = false;
    // A failed invoke gives false, not nullopt: the peer is a publisher, but no answer came back.
    if (!methodOf(peer, "start()", QMetaType::Bool).invoke(peer, Qt::DirectConnection, Q_RETURN_ARG(bool, started)))
        return false;
    return started;
}

bool GovernorPeers::stopPublisher(QObject *peer, bool withIngest)
{
    if (!isPublisher(peer, withIngest))
        return false;
    // True means only that stop() was invoked, not that publishing has ended.
    return methodOf(peer, "stop()", QMetaType::Void).invoke(peer, Qt::DirectConnection);
}
