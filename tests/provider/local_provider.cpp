/*
 * Runs an OpenID Connect provider as a Node child process and lets tests steer and inspect it.
 * start() spawns the script with pipes on its standard input and output, then reads one JSON line
 * from it to learn the port. After that, control goes over HTTPS: the query and fault methods call
 * /test/ routes through getTestRoute() and parse the JSON reply. stop() ends the child and also
 * serves as cleanup for a failed start and for the destructor. attach() instead points the object
 * at a provider that something else runs.
 */
#include "provider/local_provider.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <viro/settings.hpp>

#include "platform/posix_file.hpp"
#include "platform/spawn_file_actions.hpp"
#include "support/test_ca.hpp"

extern char** environ;

namespace viro::test {
namespace {

constexpr const char* kProviderDir = VIRO_PROVIDER_DIR;

std::vector<std::string> childEnvironment(const ProviderOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The prefix is 14 characters long. Dropping inherited variables that carry it means the
        // two values added below cannot clash with ones from the caller's environment.
        if (std::strncmp(*e, "VIRO_PROVIDER_", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("VIRO_PROVIDER_CLIENT_SECRET=" + options.clientSecret);
    env.push_back("VIRO_PROVIDER_PASSWORD=" + options.password);
    return env;
}

// The result borrows the buffers of `texts`, so that vector must outlive it and stay unchanged.
// The closing null pointer marks the end of the list for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Reads the first line the provider prints, waiting at most until `deadline`.
std::string readReadyLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
        // The remaining time is computed anew each round, so partial reads and interrupted polls
        // do not extend the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the provider did not start in time");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A poll that timed out goes back to the top, where the check of the remaining time
        // throws.
        if (r <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read of 0 means that no write end of the pipe is open any more. This can only be seen
        // because start() closes its own copy of the write end before calling here.
        if (n <= 0) throw std::runtime_error("the provider exited before it was ready");
        line.append(buffer, static_cast<std::size_t>(n));
        if (line.size() > 4096) throw std::runtime_error("the provider printed no ready line");
    }
    return line.substr(0, line.find('\n'));
}

// libcurl treats a return value other than the number of bytes offered as an error and aborts the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

LocalProvider::LocalProvider(ProviderOptions options) : options_(std::move(options)) {
    // The process id and the object's address keep logs apart between parallel test processes and
    // between objects alive at the same time.
    log_ = TestCa::shared().directory() / ("provider-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
}

LocalProvider::~LocalProvider() { stop(); }

std::string LocalProvider::caFile() const {
    return attachedCa_.empty() ? TestCa::shared().caFile() : attachedCa_;
}

void LocalProvider::attach(int port, std::string caFile) {
    port_ = port;
    attachedCa_ = std::move(caFile);
}

void LocalProvider::start() {
    // Does nothing when a child is already running or a CA file was attached, so a repeated call
    // does not spawn a second provider.
    if (pid_ > 0 || !attachedCa_.empty()) return;
    const auto& ca = TestCa::shared();
    std::string script = std::string(kProviderDir) + "/provider.mjs";
    if (!std::filesystem::exists(std::string(kProviderDir) + "/node_modules/oidc-provider"))
        throw std::runtime_error(std::string("oidc-provider is not installed: run `npm ci` in ") + kProviderDir);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    platform::FileDescriptor inRead(in[0]), outRead(out[0]), outWrite(out[1]);
    // The write end stays open for as long as the child should run; closing it in stop() gives the
    // child end of file on its standard input. It is a plain descriptor, so the failure path of
    // the spawn has to close it by hand.
    input_ = in[1];

    platform::SpawnFileActions fa;
    // The pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps just
    // descriptors 0 and 1 from them.
    posix_spawn_file_actions_adddup2(&fa.actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa.actions, out[1], 1);
    posix_spawn_file_actions_addopen(&fa.actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa.actions, kProviderDir);

    std::vector<std::string> args = {"node",
                                     script,
                                     "--cert", ca.serverCertFile(),
                                     "--key", ca.serverKeyFile(),
                                     "--access-ttl", std::to_string(options_.accessTokenLifetime.count()),
                                     "--refresh-ttl", std::to_string(options_.refreshTokenLifetime.count()),
                                     "--redirect-uri", options_.redirectUri,
                                     "--client-id", options_.clientId,
                                     "--user", options_.user};
    if (options_.rotateRefreshTokens) args.push_back("--rotate-refresh");
    if (options_.tokensWithPlusAndSlash) args.push_back("--plus-slash-tokens");
    auto env = childEnvironment(options_);
    // argv and envp point into args and env, so every argument has to be added before this point.
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "node", &fa.actions, nullptr, argv.data(), envp.data());
    // posix_spawnp returns the error number itself, which is why strerror gets rc and not errno.
    if (rc != 0) {
        ::close(input_);
        input_ = -1;
        throw std::runtime_error(std::string("cannot start node: ") + std::strerror(rc));
    }
    // Recorded before waiting for the ready line, so that stop() in the handler below can end and
    // reap a child that started but never became ready.
    pid_ = pid;
    outWrite.close();
    try {
        auto line = readReadyLine(outRead.get(), std::chrono::steady_clock::now() + options_.startTimeout);
        auto ready = nlohmann::json::parse(line);
        port_ = ready.at("port").get<int>();
    } catch (const std::exception& e) {
        stop();
        throw std::runtime_error(std::string(e.what()) + " (see " + log_.string() + ")");
    }
    // Later output would block a provider writing into a full pipe; there is
    // none by design, and the pipe closes with outRead here.
}

// Closes the input, asks with SIGTERM, polls 100 times at 10 ms, about one second, and then uses
// SIGKILL with a blocking wait so that no zombie remains. Both fields go back to -1, which makes a
// second call do nothing and allows a new start().
void LocalProvider::stop() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void LocalProvider::applyToSettings() const {
    for (auto key : {Setting::LoginHost, Setting::ApiHost, Setting::SandboxApiHost, Setting::BrowserLoginHost})
        settings::set(key, hostPort());
    settings::set(Setting::CaBundle, caFile());
}

void LocalProvider::resetSettings() {
    for (auto key : {Setting::LoginHost, Setting::ApiHost, Setting::SandboxApiHost, Setting::BrowserLoginHost,
                     Setting::CaBundle})
        settings::reset(key);
}

namespace {

// Throws if the transfer fails, exceeds ten seconds or yields a body that is not JSON. An HTTP
// error status alone does not throw, because curl is not told to fail on it. Routes called just
// for their effect must therefore answer with JSON too.
nlohmann::json getTestRoute(const LocalProvider& provider, const std::string& path) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string body;
    std::string url = provider.issuer() + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, provider.caFile().c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl.get()) != CURLE_OK) throw std::runtime_error("cannot read " + path);
    return nlohmann::json::parse(body);
}

}  // namespace

std::vector<Revocation> LocalProvider::revocations() const {
    std::vector<Revocation> out;
    for (const auto& r : getTestRoute(*this, "/test/revocations")) {
        // A hint that is not a string, such as null, is reported as an empty string.
        out.push_back({r.value("kind", ""), r["hint"].is_string() ? r["hint"].get<std::string>() : "",
                       r.value("sha256", "")});
    }
    return out;
}

std::vector<std::string> LocalProvider::tokenRequests() const {
    std::vector<std::string> out;
    for (const auto& r : getTestRoute(*this, "/test/token-requests"))
        out.push_back(r["grant_type"].is_string() ? r["grant_type"].get<std::string>() : "");
    return out;
}

std::size_t LocalProvider::refusedRefreshRequests() const {
    std::size_t n = 0;
    for (const auto& r : getTestRoute(*this, "/test/token-requests")) {
        const bool refresh = r["grant_type"].is_string() && r["grant_type"].get<std::string>() == "refresh_token";
        const int status = r["status"].is_number() ? r["status"].get<int>() : 0;
        // Only 4xx answers count as refusals: a refresh answered with 400 adds 1, one answered
        // with 502 adds 0, and a status that is not a number is taken as 0 and adds nothing.
        n += refresh && status >= 400 && status < 500;
    }
    return n;
}

// Counts refresh requests whatever their outcome, so refused ones are included.
std::size_t LocalProvider::refreshRequests() const {
    std::size_t n = 0;
    for (const auto& grant : tokenRequests()) n += grant == "refresh_token";
    return n;
}

void LocalProvider::setTokenFault(TokenFault fault, int count, const std::string& error) const {
    // Indexed by the numeric value of `fault`, so the order here must match the enumerators of
    // TokenFault. `error` goes into the URL unescaped and has to be URL-safe already.
    static const char* const kinds[] = {"none", "hold", "drop", "bad-gateway", "error", "server-error"};
    getTestRoute(*this, std::string("/test/token-fault?kind=") + kinds[static_cast<int>(fault)] +
                            "&count=" + std::to_string(count) + "&error=" + error);
}

bool LocalProvider::waitForHeldTokenRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Asking before looking at the clock means that even a zero timeout makes one request. A
        // slow reply can push the total wait past `timeout`.
        if (getTestRoute(*this, "/test/token-held").value("held", 0u) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void LocalProvider::releaseTokenRequests() const { getTestRoute(*this, "/test/token-release"); }

std::size_t LocalProvider::liveTokens() const { return getTestRoute(*this, "/test/live-tokens").value("live", 0u); }

void LocalProvider::forgetIssuedTokens() const { getTestRoute(*this, "/test/forget-issued"); }

void LocalProvider::setStateFirstFragment(bool stateFirst) const {
    getTestRoute(*this, stateFirst ? "/test/fragment-order?first=state" : "/test/fragment-order?first=default");
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // Each byte becomes two digits, high half first: 0xAF gives "a" from 0xAF >> 4 = 10 and
        // "f" from 0xAF & 15 = 15. The 32 bytes of SHA-256 thus make 64 lowercase characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace viro::test
