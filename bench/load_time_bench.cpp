// dlopen(RTLD_NOW) of libviro against dlopen(RTLD_NOW) of libcurl, each in a
// fresh child process (a library loads only once per process), the two
// interleaved in every round with the order alternating. Twice: from a C++
// host (a fork of this program, libstdc++ already loaded) and from a plain C
// host (bench/dlopen_host.c, only the C library loaded, which must bring in
// libstdc++ with libviro). Prints each side's median and the min/median/max
// over the rounds of the per-round ratio (target <= 1.2) in the loading
// thread's CPU time, which a loaded machine does not bend, and in wall time,
// plus the number of shared objects each load brings into the process.
#include <dlfcn.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.hpp"

extern char** environ;

namespace {

using viro::bench::median;

constexpr int kRounds = 15;
constexpr int kLoadsPerRound = 5;

struct Load {
    double microseconds = -1;  // wall time
    double cpuMicroseconds = -1;
    int objects = 0;
};

int countObject(dl_phdr_info*, std::size_t, void* count) {
    ++*static_cast<int*>(count);
    return 0;
}

// Runs the load in a child and reads back its time and how many objects the
// child holds afterwards.
Load loadInChild(const char* library) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        Load load;
        int before = 0;
        dl_iterate_phdr(countObject, &before);
        bool loaded = false;
        const double cpuStart = viro::bench::threadCpuMicroseconds();
        load.microseconds = viro::bench::timeOnce([&] { loaded = dlopen(library, RTLD_NOW | RTLD_LOCAL) != nullptr; });
        load.cpuMicroseconds = viro::bench::threadCpuMicroseconds() - cpuStart;
        if (!loaded) load.microseconds = -1;
        int after = 0;
        dl_iterate_phdr(countObject, &after);
        load.objects = after - before;
        if (write(pipeFds[1], &load, sizeof load) != static_cast<ssize_t>(sizeof load)) _exit(2);
        _exit(0);
    }
    close(pipeFds[1]);
    Load load;
    if (read(pipeFds[0], &load, sizeof load) != static_cast<ssize_t>(sizeof load)) load = {};
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return load;
}

// The same load from the plain C host, which prints its figures.
Load loadInCHost(const char* library) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* const argv[] = {const_cast<char*>(VIRO_DLOPEN_HOST), const_cast<char*>(library), nullptr};
    pid_t child = 0;
    Load load;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv, environ) == 0) {
        close(out[1]);
        char text[128] = {};
        const ssize_t n = read(out[0], text, sizeof text - 1);
        int status = 0;
        waitpid(child, &status, 0);
        if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(text, "%lf %lf %d", &load.microseconds, &load.cpuMicroseconds, &load.objects) != 3)
            load = {};
    } else {
        close(out[1]);
    }
    close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    return load;
}

// Interleaved rounds of both loads through `load`; prints the figures.
template <typename LoadFn>
bool compare(const char* host, LoadFn load, const char* viro, const char* curl) {
    std::vector<double> viroCpu, curlCpu, viroWall, curlWall, cpuRatios, wallRatios;
    int viroObjects = 0, curlObjects = 0;
    load(viro);
    load(curl);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> vc, cc, vw, cw;
        for (int i = 0; i < kLoadsPerRound; ++i) {
            Load a, b;
            if ((round + i) % 2 == 0) {
                a = load(viro);
                b = load(curl);
            } else {
                b = load(curl);
                a = load(viro);
            }
            if (a.microseconds < 0 || b.microseconds < 0) {
                std::fprintf(stderr, "a load failed\n");
                return false;
            }
            vc.push_back(a.cpuMicroseconds);
            cc.push_back(b.cpuMicroseconds);
            vw.push_back(a.microseconds);
            cw.push_back(b.microseconds);
            viroObjects = a.objects;
            curlObjects = b.objects;
        }
        viroCpu.push_back(median(vc));
        curlCpu.push_back(median(cc));
        viroWall.push_back(median(vw));
        curlWall.push_back(median(cw));
        cpuRatios.push_back(median(vc) / median(cc));
        wallRatios.push_back(median(vw) / median(cw));
    }
    std::printf("from a %s host:\n", host);
    std::printf("  libviro: median %8.1f us CPU, %8.1f us wall, %d shared objects loaded\n", median(viroCpu),
                median(viroWall), viroObjects);
    std::printf("  libcurl: median %8.1f us CPU, %8.1f us wall, %d shared objects loaded\n", median(curlCpu),
                median(curlWall), curlObjects);
    viro::bench::printSpread("ratio libviro / libcurl, thread CPU time", cpuRatios, "(target <= 1.2)");
    viro::bench::printSpread("ratio libviro / libcurl, wall time", wallRatios);
    return true;
}

}  // namespace

int main() {
    const char* viro = VIRO_LIBRARY_PATH;
    const char* curl = "libcurl.so.4";
    std::printf("dlopen RTLD_NOW, %d rounds of %d loads each, a fresh process per load (%s)\n", kRounds,
                kLoadsPerRound, viro);
    if (!compare("C++", loadInChild, viro, curl) || !compare("plain C", loadInCHost, viro, curl)) return 1;
    return 0;
}
