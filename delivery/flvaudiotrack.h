#pragma once

#include "core/avhandles.h"

// Opens the sound track of a live FLV output: a stereo AAC encoder at the
// mix's rate, its stream added to `format`, and one reusable frame of the
// encoder's size. False when any step fails; what was made so far stays in
// the out-parameters and is released with their owner.
bool openFlvAacTrack(AVFormatContext *format, int bitRate, av::CodecCtxPtr &encoder, AVStream *&stream,
                     av::FramePtr &frame);
