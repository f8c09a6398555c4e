#include "core/ownedsingleshot.h"

#include <QTimer>

void singleShotOwnedBy(QObject *owner, int delayMs, std::function<void()> action)
{
    auto *timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action = std::move(action)] {
        // Later, not now: the action may delete the owner, and this timer with it.
        timer->deleteLater();
        action();
    });
    timer->start(delayMs);
}
