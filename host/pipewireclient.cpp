/*
 * Releases one PipeWire connection's core, context and loop, in that order, and runs pw_init once
 * per process.
 */
#include "host/pipewireclient.h"

PipeWireClient::~PipeWireClient()
{
    if (core) {
        spa_hook_remove(&coreListener); // a hook never added is left alone
        pw_core_disconnect(core);
    }
    if (context)
        pw_context_destroy(context);
    if (loop) {
        if (entered)
            pw_loop_leave(loop);
        pw_loop_destroy(loop);
    }
}

void PipeWireClient::initOnce()
{
    // C++ runs this static's initialiser once, even when several threads reach it together.
    [[maybe_unused]] static const bool done = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
}
