// dlopen(RTLD_NOW) of libviro against dlopen(RTLD_NOW) of libcurl, each in a
// fresh child process (a library loads only once per process), the two
// interleaved in every round. Prints each side's median and the min/median/max
// over the rounds of the per-round ratio (target <= 1.2), plus the number of
// shared objects each load brings into the process.
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.hpp"

namespace {

using viro::bench::median;

constexpr int kRounds = 15;
constexpr int kLoadsPerRound = 5;

struct Load {
    double microseconds = -1;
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
        load.microseconds = viro::bench::timeOnce([&] {
            if (dlopen(library, RTLD_NOW | RTLD_LOCAL) == nullptr) load.microseconds = -1;
        });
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

}  // namespace

int main() {
    const char* viro = VIRO_LIBRARY_PATH;
    const char* curl = "libcurl.so.4";
    std::vector<double> viroTimes, curlTimes, ratios;
    int viroObjects = 0, curlObjects = 0;
    loadInChild(viro);
    loadInChild(curl);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> v, c;
        for (int i = 0; i < kLoadsPerRound; ++i) {
            const Load a = loadInChild(viro);
            const Load b = loadInChild(curl);
            if (a.microseconds < 0 || b.microseconds < 0) {
                std::fprintf(stderr, "a load failed\n");
                return 1;
            }
            v.push_back(a.microseconds);
            c.push_back(b.microseconds);
            viroObjects = a.objects;
            curlObjects = b.objects;
        }
        viroTimes.push_back(median(v));
        curlTimes.push_back(median(c));
        ratios.push_back(median(v) / median(c));
    }
    std::printf("dlopen RTLD_NOW, %d rounds of %d loads each, a fresh process per load\n", kRounds, kLoadsPerRound);
    std::printf("libviro: median %8.1f us, %d shared objects loaded (%s)\n", median(viroTimes), viroObjects, viro);
    std::printf("libcurl: median %8.1f us, %d shared objects loaded\n", median(curlTimes), curlObjects);
    std::printf("ratio libviro / libcurl: min %.3f  median %.3f  max %.3f   (target <= 1.2)\n",
                *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
