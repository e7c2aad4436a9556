// Names the library's own threads, so that a host looking at its process
// (top -H, a debugger, /proc/PID/task/*/comm) can tell them from its own.
#pragma once

#include <pthread.h>

namespace viro::platform {

// `name` starts with "viro-" and fits the kernel's 15 characters.
inline void nameCurrentThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace viro::platform
