// What start-up costs a host: a program that only initializes the library
// (bench/startup_host.cpp; the Secret Service, then the file store) against
// a C program that only loads and sets up libcurl and OpenSSL
// (bench/startup_curl_host.c), each a fresh process, the sides interleaved
// with their order alternating from round to round. Prints for each store the
// min/median/max over the rounds of the per-round ratios of
//   - wall time from spawn to exit (target <= 1.5 with the Secret Service),
//   - CPU time of the whole child, all its threads (user + system),
//   - peak resident memory (target <= 1.3 with the Secret Service),
// and the threads a host sees once initialize() has returned.
//
// Run it as it is: it starts itself again inside
// scripts/with-secret-service.sh, so it never touches the user's keyring.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_timing.hpp"

extern char** environ;

namespace {

using viro::bench::median;
using viro::bench::printSpread;

constexpr int kRounds = 15;
constexpr int kRunsPerRound = 3;

struct Child {
    double wallUs = 0;
    double cpuUs = 0;
    double peakKb = 0;
    std::string output;
};

Child run(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    pid_t pid = 0;
    int status = 0;
    rusage usage{};
    child.wallUs = viro::bench::timeOnce([&] {
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::perror(argv[0]);
            std::exit(1);
        }
        ::close(out[1]);
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) child.output.append(buffer, n);
        ::wait4(pid, &status, 0, &usage);
    });
    ::close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed (status %d)\n", argv[0], argv[1] ? argv[1] : "", status);
        std::exit(1);
    }
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    child.cpuUs = us(usage.ru_utime) + us(usage.ru_stime);
    child.peakKb = static_cast<double>(usage.ru_maxrss);
    return child;
}

struct Side {
    std::vector<double> wall, cpu, peak;
    Child medianOf(const std::vector<Child>& runs) {
        std::vector<double> w, c, p;
        for (const auto& r : runs) {
            w.push_back(r.wallUs);
            c.push_back(r.cpuUs);
            p.push_back(r.peakKb);
        }
        Child m;
        m.wallUs = median(w);
        m.cpuUs = median(c);
        m.peakKb = median(p);
        wall.push_back(m.wallUs);
        cpu.push_back(m.cpuUs);
        peak.push_back(m.peakKb);
        return m;
    }
};

void compare(const char* store) {
    const std::vector<std::string> host = {VIRO_STARTUP_HOST, store};
    const std::vector<std::string> baseline = {VIRO_STARTUP_CURL_HOST};
    run(host);
    run(baseline);
    Side ours, theirs;
    std::vector<double> wallRatios, cpuRatios, peakRatios;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Child> a, b;
        for (int i = 0; i < kRunsPerRound; ++i) {
            if ((round + i) % 2 == 0) {
                a.push_back(run(host));
                b.push_back(run(baseline));
            } else {
                b.push_back(run(baseline));
                a.push_back(run(host));
            }
        }
        const Child x = ours.medianOf(a);
        const Child y = theirs.medianOf(b);
        wallRatios.push_back(x.wallUs / y.wallUs);
        cpuRatios.push_back(x.cpuUs / y.cpuUs);
        peakRatios.push_back(x.peakKb / y.peakKb);
    }
    std::printf("initialize() with the %s store: wall %.1f ms, CPU %.1f ms, peak %.1f MB; "
                "libcurl+OpenSSL host: wall %.1f ms, CPU %.1f ms, peak %.1f MB\n",
                store, median(ours.wall) / 1e3, median(ours.cpu) / 1e3, median(ours.peak) / 1024,
                median(theirs.wall) / 1e3, median(theirs.cpu) / 1e3, median(theirs.peak) / 1024);
    const bool secretService = std::string(store) == "secret-service";
    printSpread("wall time ratio", wallRatios, secretService ? "(target <= 1.5)" : "");
    printSpread("CPU time ratio (all threads)", cpuRatios);
    printSpread("peak memory ratio", peakRatios, secretService ? "(target <= 1.3)" : "");
    const Child threads = run({VIRO_STARTUP_HOST, store, "--threads"});
    std::string names;
    for (char c : threads.output) names += c == '\n' ? ' ' : c;
    std::printf("  threads after initialize(): %s\n", names.c_str());
}

}  // namespace

int main(int, char** argv) {
    if (auto exit = viro::bench::enterPrivateKeyring(VIRO_SOURCE_DIR "/scripts/with-secret-service.sh", argv[0]))
        return *exit;
    std::printf("%d rounds of %d runs per side, a fresh process per run, ratios host / libcurl+OpenSSL host\n",
                kRounds, kRunsPerRound);
    compare("secret-service");
    compare("file");
    return 0;
}
