#pragma once

// A service's answer that is small enough to pass the reply cap and yet one
// JSON object of hundreds of thousands of members: `start`, the object, then
// `end`. Each member is a short name and 0, about ten bytes, so 400,000 of
// them come to about 4 MB, under the 4 MiB cap. `last` (a member, written as
// JSON) closes the object, so that what a client reads of it is there too.

#include <QByteArray>

inline QByteArray memberBomb(const QByteArray &start, int members, const QByteArray &last, const QByteArray &end)
{
    QByteArray json = start + '{';
    json.reserve(start.size() + qsizetype(members) * 11 + last.size() + end.size() + 2);
    for (int i = 0; i < members; ++i)
        json += "\"k" + QByteArray::number(i, 36) + "\":0,";
    return json + last + '}' + end;
}
