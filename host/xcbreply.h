#pragma once

// What the files that talk to the X server through xcb share: ownership of
// the replies, errors and events xcb hands out (malloc'd, freed with free),
// and the order of the sequence numbers it gives requests.

#include <QtGlobal>

#include <cstdlib>
#include <memory>

struct XcbFree
{
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using XcbPtr = std::unique_ptr<T, XcbFree>;

// Whether sequence number a was given before b (they wrap at 32 bits).
inline bool xcbSequenceBefore(quint32 a, quint32 b)
{
    return qint32(a - b) < 0;
}
