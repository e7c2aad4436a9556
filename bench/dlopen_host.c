/* A plain C host for the load-time benchmark: nothing but the C library is
   loaded before it opens the library its first argument names with
   dlopen(RTLD_NOW). Prints the wall time and the thread CPU time of that
   dlopen in microseconds and the number of shared objects it brought in. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <time.h>

static int countObject(struct dl_phdr_info* info, size_t size, void* count) {
    (void)info;
    (void)size;
    ++*(int*)count;
    return 0;
}

static double microseconds(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int before = 0;
    int after = 0;
    dl_iterate_phdr(countObject, &before);
    const double wall = microseconds(CLOCK_MONOTONIC);
    const double cpu = microseconds(CLOCK_THREAD_CPUTIME_ID);
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    const double cpuSpent = microseconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
    const double wallSpent = microseconds(CLOCK_MONOTONIC) - wall;
    if (handle == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    dl_iterate_phdr(countObject, &after);
    printf("%.1f %.1f %d\n", wallSpent, cpuSpent, after - before);
    return 0;
}
