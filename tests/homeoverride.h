#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Points HOME elsewhere for one test (so, for example, the Videos folder can
// be missing), and puts it back afterwards.
class HomeOverride
{
public:
    explicit HomeOverride(const QString &home) : m_old(qgetenv("HOME")) { qputenv("HOME", home.toUtf8()); }
    ~HomeOverride() { qputenv("HOME", m_old); }
    HomeOverride(const HomeOverride &) = delete;
    HomeOverride &operator=(const HomeOverride &) = delete;

private:
    QByteArray m_old;
};
