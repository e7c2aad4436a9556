// A whole login on loopback against the local OpenID Connect provider:
// requestLogin() (authorization request), the sign-in app stand-in (request,
// sign-in form, sign-in, redirect) and handleURL() with the code exchange,
// timed from requestLogin() to the delegate's call.
//
// Baseline, measured in the same run: the same five HTTP calls made by the
// curl command-line tool, one process per call, with a cookie jar, the test
// CA and the Basic credential. Prints the medians and their ratio (target
// <= 1.0).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <viro/memory_store.hpp>
#include <viro/openid_connect.h>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "bench_timing.hpp"
#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"
#include "provider/standin_url_handler.hpp"

extern char** environ;

namespace {

using namespace viro;
using bench::median;
using bench::milliseconds;
using bench::SteadyClock;
namespace fs = std::filesystem;

class Signal : public VIROapiDelegate {
public:
    void viroAuthStateChanged(VIROState state, const std::optional<Error>& error) override {
        std::lock_guard lock(mutex_);
        ok_ = state.contains(VIROState::loggedIn) && !error;
        done_ = true;
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        done_ = false;
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
        return done_ && ok_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false, ok_ = false;
};

// Runs the curl tool and returns what it wrote to standard output.
std::string curl(std::vector<std::string> args) {
    args.insert(args.begin(), "curl");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot run curl");
    }
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// The login's HTTP calls by the curl tool; returns false when it did not end
// with tokens.
bool curlLogin(const test::LocalProvider& provider, const fs::path& dir, const std::string& authorizationUrl) {
    const std::string jar = (dir / "jar").string();
    fs::remove(jar);
    const std::vector<std::string> common = {"-s", "--cacert", provider.caFile(), "-b", jar, "-c", jar};
    auto call = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(args);
    };
    const std::string issuer = provider.issuer();
    std::string interaction = call({"-o", "/dev/null", "-w", "%header{location}", authorizationUrl});
    std::string page = call({issuer + interaction});
    auto at = page.find("action=\"/interaction/");
    if (at == std::string::npos) return false;
    std::string action = page.substr(at + 8, page.find('"', at + 8) - at - 8);
    std::string resume = call({"-o", "/dev/null", "-w", "%header{location}", "--data-urlencode",
                               "login=" + provider.options().user, "--data-urlencode",
                               "password@" + (dir / "password").string(), issuer + action});
    std::string redirect = call({"-o", "/dev/null", "-w", "%header{location}", resume});
    std::string code = test::queryValue(redirect, "code");
    std::string answer = call({"-K", (dir / "credential").string(), "-d", "grant_type=authorization_code",
                               "-d", std::string("code_verifier=") + codeVerifier, "-d",
                               "redirect_uri=" + provider.options().redirectUri, "-d", "code=" + code,
                               issuer + "/token"});
    return answer.find("\"access_token\"") != std::string::npos;
}

std::string takeText(MemoryStruct record) {
    std::string text = record.memory ? record.memory : "";
    std::free(record.memory);
    return text;
}

}  // namespace

int main() {
    test::LocalProvider provider;
    provider.start();
    provider.applyToSettings();
    secure_store::setBackend(std::make_shared<MemoryStore>());
    const auto& o = provider.options();

    // The tool's secrets go into files only it reads, never onto its command line.
    char pattern[] = "/tmp/viro-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    std::ofstream(dir / "password") << o.password;
    std::ofstream(dir / "credential") << "user = \"" << o.clientId << ":" << o.clientSecret << "\"\n";
    fs::permissions(dir / "credential", fs::perms::owner_read | fs::perms::owner_write);

    test::SignInAppStandIn app(provider);
    url_handling::setHandler(std::make_shared<test::StandInURLHandler>(
        app, [](const std::string& redirect) { VIRO().handleURL(redirect); }));
    auto signal = std::make_shared<Signal>();
    VIRO().setAuthDelegate(signal);

    constexpr int kRounds = 15;
    std::vector<double> viroTimes, curlTimes;
    VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", o.redirectUri, false);
    for (int round = 0; round < kRounds + 1; ++round) {
        VIRO().setCurrentState({VIROState::initialized, VIROState::loggedOut});
        signal->reset();
        auto start = SteadyClock::now();
        VIRO().requestLogin();
        if (!signal->wait()) {
            std::fprintf(stderr, "the login through VIRO failed\n");
            return 1;
        }
        double viroTime = milliseconds(SteadyClock::now() - start);

        std::string url = takeText(_authorizationRequest(o.redirectUri.c_str(), o.clientId.c_str(),
                                                         "openid%20offline_access", 1));
        start = SteadyClock::now();
        if (!curlLogin(provider, dir, url)) {
            std::fprintf(stderr, "the login through the curl tool failed\n");
            return 1;
        }
        double curlTime = milliseconds(SteadyClock::now() - start);
        if (round == 0) continue;  // warm-up: node's first requests compile code paths
        viroTimes.push_back(viroTime);
        curlTimes.push_back(curlTime);
    }
    fs::remove_all(dir);
    std::printf("login through VIRO (request, sign-in app stand-in, exchange): median %7.2f ms\n", median(viroTimes));
    std::printf("the same five HTTP calls by the curl tool (baseline):         median %7.2f ms\n", median(curlTimes));
    std::printf("ratio VIRO / curl tool:                                       %.3f   (target <= 1.0)\n",
                median(viroTimes) / median(curlTimes));
    return 0;
}
