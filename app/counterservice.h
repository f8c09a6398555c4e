/*
 * Exposes a single integer to QML as a read-only property; increment and reset are the only ways
 * to change it, and countChanged follows each real change.
 */
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// A trivial counter for the user interface.
class CounterService : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count NOTIFY countChanged FINAL)
public:
    explicit CounterService(QObject *parent = nullptr);
    int count() const { return m_count; }

signals:
    void countChanged();

public:
    Q_INVOKABLE void increment();
    Q_INVOKABLE void reset();

private:
    int m_count = 0;
};
