/*
 * Builds the operator's reason for a port that could not be opened, picking one of three messages
 * by socket error: port in use, access refused, or any other failure.
 */
#include "host/listenfailure.h"

QString listenFailureText(int port, QAbstractSocket::SocketError error, const QString &systemText,
                          const QString &holderQuestion)
{
    switch (error) {
    case QAbstractSocket::AddressInUseError: {
        // An empty question adds nothing; otherwise it goes in parentheses after a leading space,
        // right after "another program".
        const QString guess = holderQuestion.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(holderQuestion);
        return QStringLiteral("port %1 is in use by another program%2. Close it, or free the port, then try again.")
            .arg(port)
            .arg(guess);
    }
    case QAbstractSocket::SocketAccessError:
        // Ports below 1024, or a sandbox or security policy that forbids listening.
        return QStringLiteral("the system does not let TavrelStream open port %1 (%2). Allow it in the system's "
                              "security settings, then try again.")
            .arg(port)
            .arg(systemText);
    // Every other error, unknown ones included, falls here and carries the system's own text.
    default:
        return QStringLiteral("port %1 could not be opened (%2). Try again once the network is up.")
            .arg(port)
            .arg(systemText);
    }
}
