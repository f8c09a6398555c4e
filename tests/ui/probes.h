#pragma once

// What the interface's and the panels' Qt Quick tests both read from QML: a
// loopback port that only counts connections (a text that must be shown
// literally may name it in an image address, and any connection means the
// text was read as markup), and the governor's audit file. A test including
// this header adds `#include "moc_probes.cpp"`.

#include <QFile>
#include <QJsonDocument>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVariantList>

class ConnectionProbe : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(int connections READ connections NOTIFY connectionsChanged)

public:
    ConnectionProbe()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->close();
                socket->deleteLater();
                ++m_connections;
            }
            emit connectionsChanged();
        });
    }
    bool isListening() const { return m_server.isListening(); }
    int port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }

signals:
    void connectionsChanged();

private:
    QTcpServer m_server;
    int m_connections = 0;
};

// The audit file's lines, each as its JSON object (a map in QML).
inline QVariantList auditFileLines(const QString &path)
{
    QVariantList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            lines << QJsonDocument::fromJson(line).object().toVariantMap();
    }
    return lines;
}
