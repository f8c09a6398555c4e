#pragma once

#include <QByteArray>

// The H.264 sequence and picture parameter sets (NAL types 7 and 8) of one
// Annex-B access unit, each with its own start code, in stream order; empty
// when the unit carries none. A muxer that wants codec extradata (FLV's
// AVCDecoderConfigurationRecord) is given these from the opening key frame.
// Any thread.
QByteArray extractParameterSets(const QByteArray &annexB);
