/*
 * Changes only the calling thread's signal mask; other threads keep theirs.
 */
#include "host/brokenpipe.h"

#include <pthread.h>
#include <signal.h>

void blockBrokenPipeSignalOnThisThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
