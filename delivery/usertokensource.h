#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// A signed-in user's token, as a publisher sends requests with it (the
// stream key, the ingest): read at the moment of each request, never shown
// or logged. The platform sign-ins implement it. GUI thread only.
class UserTokenSource : public QObject
{
    Q_OBJECT
    QML_ANONYMOUS

public:
    using QObject::QObject;

    // True exactly when an access token and a user id are held.
    virtual bool signedIn() const = 0;
    virtual QString userId() const = 0;
    virtual QString accessToken() const = 0;
    virtual QString clientId() const = 0;
};
