#pragma once

#include <QByteArray>
#include <QHash>

// One request of the phone camera's HTTP routes, as PhoneRequestReader parsed it.
struct PhoneRequest
{
    QByteArray method; // as sent, case kept
    QByteArray path;   // the target up to the first "?", not percent-decoded
    // Query items: key as sent, value percent-decoded ("" for an item without
    // "="); a later item with the same key replaces an earlier one.
    QHash<QByteArray, QByteArray> query;
    // Lower-case trimmed names, trimmed values; a later header replaces an earlier one.
    QHash<QByteArray, QByteArray> headers;
    QByteArray body; // exactly Content-Length bytes
};
