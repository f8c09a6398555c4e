#pragma once

#include <QSet>
#include <QString>
#include <QUrl>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>

// Screens every request of the default web profile, where browser sources
// live: a page whose address came from the operator, the command line, the
// governor or the AI must not reach our own servers or other services on
// this machine, private network addresses or local files, and may use web
// schemes only. Called by the web engine on any of its threads; keeps no
// state of its own.
class BrowserGuardInterceptor : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

    // True when a request from the page (its first-party address) must be blocked.
    static bool isBlockedRequest(const QUrl &request, const QUrl &page);

    // "localhost", any "*.localhost", and literal addresses that reach this
    // machine: loopback, the unspecified address and their IPv4-mapped forms.
    static bool isLocalHost(const QString &host);

    // Ports a page may never reach on a local host: our own servers and the
    // default ports of local AI servers. Fixed; read-only after first use.
    static const QSet<int> &blockedLocalPorts();
};
