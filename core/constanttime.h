#pragma once

#include <QByteArray>

// True when both are equal, compared over the whole length without stopping
// early; never true when the expected value is empty. For tokens, passwords
// and OAuth states a peer presents: an early stop would tell it, by the time
// the answer takes, how many leading bytes it guessed right.
bool constantTimeEquals(const QByteArray &presented, const QByteArray &expected);
