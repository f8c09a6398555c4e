/*
 * ORs each byte pair's XOR into one accumulator; any differing bit leaves it nonzero, so equality
 * means zero.
 */
#include "core/constanttime.h"

bool constantTimeEquals(const QByteArray &presented, const QByteArray &expected)
{
    if (expected.isEmpty() || presented.size() != expected.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return diff == 0;
}
