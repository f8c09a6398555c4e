#pragma once

#include <QAbstractSocket>
#include <QString>

// Why a server could not open its port, in the operator's words: the port,
// the cause and what to do about it, for a status text to put after its own
// lead ("Could not go live: " + this). `error` and `systemText` are the
// listener's serverError() and errorString(); `holderQuestion`, when not
// empty, names the program that usually holds this port, asked as a
// question ("is OBS running?"). For example:
//   port 8080 is in use by another program. Close it, or free the port, then try again.
QString listenFailureText(int port, QAbstractSocket::SocketError error, const QString &systemText,
                          const QString &holderQuestion = {});
