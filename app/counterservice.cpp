/*
 * Raises the count by one or sets it back to zero, signalling only when the value actually
 * changes.
 */
#include "app/counterservice.h"

CounterService::CounterService(QObject *parent) : QObject(parent) {}

void CounterService::increment()
{
    ++m_count;
    emit countChanged();
}

void CounterService::reset()
{
    // Resetting a count that is already zero emits nothing, so listeners never hear a change that
    // did not happen.
    if (m_count == 0)
        return;
    m_count = 0;
    emit countChanged();
}
