/*
 * Flushes every stdio output stream, then ends at once with _exit.
 */
#include "host/processend.h"

#include <cstdio>

#include <unistd.h>

void endProcess(int exitCode)
{
    std::fflush(nullptr);
    ::_exit(exitCode);
}
