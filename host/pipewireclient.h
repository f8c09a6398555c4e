#pragma once

#include <pipewire/pipewire.h>

// The loop, context and core of one connection to PipeWire, each made by its
// user, released here in the order libpipewire asks for: the core's listener
// and the core, then the context, then the loop (left first when it was
// entered). Users that add objects on the core release those first (a
// derived destructor runs before this one). Lives on one thread.
struct PipeWireClient
{
    pw_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    spa_hook coreListener{}; // on `core`, when its user adds it
    bool entered = false;    // pw_loop_enter was called on `loop`

    PipeWireClient() = default;
    ~PipeWireClient();
    PipeWireClient(const PipeWireClient &) = delete;
    PipeWireClient &operator=(const PipeWireClient &) = delete;

    // pw_init, once for the process.
    static void initOnce();
};
