#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <viro/url_handler.hpp>

#include "platform/posix_file.hpp"
#include "platform/spawn_file_actions.hpp"

extern char** environ;

namespace viro {
namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(5);
// How long openURL waits for xdg-open's verdict. Failures (no display, no
// handler) come within milliseconds; a launcher still running after this has
// started something that holds it, such as a browser named by $BROWSER.
constexpr auto kOpenVerdictTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxQueryOutput = 4096;

// The lower-case scheme of an absolute URL; none for anything else, which
// also keeps texts starting with "-" from reaching a tool as an option.
std::optional<std::string> schemeOf(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

// Starts `argv` with standard input and error on /dev/null and standard
// output on `out` (or /dev/null). Returns the process id, or -1.
pid_t spawn(const std::vector<std::string>& args, int out) {
    platform::SpawnFileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&fa.actions, out, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &fa.actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Output of a short-lived tool, read until it closes its output or the
// deadline passes (then it is killed).
std::string runAndRead(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    platform::FileDescriptor readEnd(fds[0]);
    pid_t pid;
    {
        platform::FileDescriptor writeEnd(fds[1]);
        pid = spawn(args, writeEnd.get());
    }
    if (pid < 0) return {};
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kQueryTimeout;
    while (output.size() < kMaxQueryOutput) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{readEnd.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    if (::waitpid(pid, nullptr, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return output;
}

}  // namespace

URLHandler::~URLHandler() = default;

void DesktopURLHandler::open(const std::string& url) {
    auto scheme = schemeOf(url);
    if (!scheme) return;
    // Schemes are case-insensitive, but desktop handlers are registered (and
    // looked up by xdg-open) in lower case.
    pid_t pid = spawn({"xdg-open", *scheme + url.substr(scheme->size())}, -1);
    if (pid < 0) return;
    // xdg-open may wait for the application it starts; reap it aside so the
    // main queue never waits and no zombie stays behind.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

void URLHandler::openURL(const std::string& url, std::function<void(bool opened)> opened) {
    open(url);
    if (opened) opened(true);
}

void DesktopURLHandler::openURL(const std::string& url, std::function<void(bool opened)> opened) {
    auto scheme = schemeOf(url);
    pid_t pid = scheme ? spawn({"xdg-open", *scheme + url.substr(scheme->size())}, -1) : -1;
    if (pid < 0) {
        if (opened) opened(false);
        return;
    }
    // Waited for aside: the main queue must not stall for the bound.
    std::thread([pid, opened = std::move(opened)] {
        const auto deadline = std::chrono::steady_clock::now() + kOpenVerdictTimeout;
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (reaped == pid) {
            if (opened) opened(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            return;
        }
        if (opened) opened(true);
        // Still running: reaped when it ends, so no zombie stays behind.
        if (reaped == 0) ::waitpid(pid, nullptr, 0);
    }).detach();
}

bool DesktopURLHandler::canOpen(const std::string& url) {
    auto scheme = schemeOf(url);
    if (!scheme) return false;
    // xdg-open hands web URLs to $BROWSER when the desktop has no handler of
    // its own (always so without a display), so a browser named there opens them.
    if (*scheme == "http" || *scheme == "https") {
        const char* browser = std::getenv("BROWSER");
        if (browser && *browser) return true;
    }
    auto answer = runAndRead({"xdg-mime", "query", "default", "x-scheme-handler/" + *scheme});
    return answer.find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace viro
