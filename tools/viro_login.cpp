// viro-login: sign in from a terminal and look at the login, on the library's
// public API only. Messages go to standard error; standard output carries
// only what a script asks for (the login view, a token, a response body).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <viro/error.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/url_session.hpp>
#include <viro/viro_api.hpp>

namespace {

// Exit codes a script can tell apart.
enum Exit : int {
    kOk = 0,
    kFailed = 1,       // the provider or the network said no
    kUsage = 2,        // wrong arguments or configuration
    kNotSignedIn = 3,  // status, token, call without a login
    kHttpError = 4,    // call: the server answered 4xx or 5xx
    // 128 plus signal number 2 (SIGINT), the value shells use for Ctrl-C. SIGTERM shares the
    // handler, so a login ended by it returns 130 as well.
    kInterrupted = 130,
};

constexpr const char* kNotOpened = "A7D2E94C1B60";  // the opener failed; the login still waits
constexpr const char* kStrayURL = "6F6E0CB51F0B";   // a URL that is no answer of this login

constexpr const char* kUsageText = R"(usage: viro-login [options] COMMAND

commands:
  login [--no-browser]  sign in: opens the browser (or, with --no-browser or
                        where none opens, prints the address to open); the
                        answer comes back to the loopback redirect or is
                        pasted here as the address the browser ended on
  status                the login: signed in, expiry, scope, ID-token claims
  token                 prints the access token, renewed first when expired
  call URL              GET with the access token; status on stderr, body on stdout
  logout                revokes the tokens and forgets the login

options (environment variable in brackets):
  --client-id ID            [VIRO_CLIENT_ID]
  --client-secret-file FILE first line of FILE [VIRO_CLIENT_SECRET]; never
                            given on the command line, where others can read it
  --scope SCOPE             [VIRO_SCOPE] default "openid offline_access"
  --redirect-uri URI        [VIRO_REDIRECT_URI] default http://127.0.0.1/cb
  --app-id ID               [VIRO_APPLICATION_ID] whose stored login to use
  --sandbox                 [VIRO_SANDBOX=1]

exit status: 0 done, 1 failed, 2 usage, 3 not signed in, 4 HTTP error (call),
130 interrupted
)";

// Set by the signal handler in main() and polled by the waiting loop in login(), so the cancelling
// and printing happen outside the handler.
std::atomic<bool> interrupted{false};

// The optionals stay empty until a flag fills them, which lets parse() tell "not given" from
// "given". After parse(), scope and redirectURI hold a value; clientId, secretFile and appId may
// still be empty.
struct Options {
    std::string command;
    std::vector<std::string> arguments;
    std::optional<std::string> clientId, secretFile, scope, redirectURI, appId;
    bool sandbox = false;
    bool noBrowser = false;
};

// A variable set to the empty string counts as unset, so VIRO_SCOPE="" gives the default scope and
// not an empty one.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Flags win over the environment, which wins over the built-in defaults. Options may stand before
// or after the command: the first plain word is the command, later ones are its arguments. nullopt
// means a usage error, for which main() prints the usage text.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next word whatever it looks like, so "--scope --sandbox" makes "--sandbox" the
        // scope. Moving i on keeps the loop from reading the value again as an option or command;
        // when the flag is the last word, i stays put and the result is false.
        auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--client-id") {
            ok = value(o.clientId);
        } else if (a == "--client-secret-file") {
            ok = value(o.secretFile);
        } else if (a == "--scope") {
            ok = value(o.scope);
        } else if (a == "--redirect-uri") {
            ok = value(o.redirectURI);
        } else if (a == "--app-id") {
            ok = value(o.appId);
        } else if (a == "--sandbox") {
            o.sandbox = true;
        } else if (a == "--no-browser") {
            o.noBrowser = true;
        } else if (a == "--client-secret") {
            std::cerr << "viro-login: the client secret is not taken from the command line (other users can read "
                         "it there); use VIRO_CLIENT_SECRET or --client-secret-file\n";
            return std::nullopt;
        } else if (a == "-h" || a == "--help") {
            // Asked-for help is output, not an error: it goes to standard output and exits 0
            // before configuration is checked or the library is touched.
            std::cout << kUsageText;
            std::exit(kOk);
        } else if (a.rfind("--", 0) == 0) {
            std::cerr << "viro-login: unknown option " << a << "\n";
            return std::nullopt;
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.arguments.push_back(a);
        }
        if (!ok) {
            std::cerr << "viro-login: " << a << " needs a value\n";
            return std::nullopt;
        }
    }
    if (o.command.empty()) return std::nullopt;
    // The environment is consulted only where the flag left nothing. A flag given with an empty
    // value still counts as given and stops the fallback.
    if (!o.clientId) o.clientId = env("VIRO_CLIENT_ID");
    if (!o.scope) o.scope = env("VIRO_SCOPE").value_or("openid offline_access");
    if (!o.redirectURI) o.redirectURI = env("VIRO_REDIRECT_URI").value_or("http://127.0.0.1/cb");
    if (!o.appId) o.appId = env("VIRO_APPLICATION_ID");
    // Only the exact text "1" switches the sandbox on; "true" does not, and an unset variable
    // compares unequal. The variable can add the sandbox but cannot undo --sandbox.
    if (env("VIRO_SANDBOX") == "1") o.sandbox = true;
    return o;
}

// nullopt means the named file could not be read, already reported here. An empty string means
// that no secret is configured, and main() carries on with it. A named file is final: if it fails,
// VIRO_CLIENT_SECRET is not tried instead.
std::optional<std::string> clientSecret(const Options& o) {
    if (o.secretFile) {
        std::ifstream in(*o.secretFile);
        std::string line;
        // getline also fails on a file of zero bytes, so that is an error like a missing file,
        // while a blank first line yields an empty secret.
        if (!in || !std::getline(in, line)) {
            std::cerr << "viro-login: cannot read the client secret from " << *o.secretFile << "\n";
            return std::nullopt;
        }
        // getline removes only the '\n'; a file with CRLF line ends would otherwise leave a '\r'
        // as part of the secret.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    return env("VIRO_CLIENT_SECRET").value_or("");
}

// The delegate's calls, handed to the main thread.
class Events : public viro::VIROapiDelegate {
public:
    struct Event {
        viro::VIROState state;
        std::optional<viro::Error> error;
    };
    // Only queues a copy, so the calling thread is held up briefly and the error outlives the
    // reference passed in. Events leave next() in the order they arrived here.
    void viroAuthStateChanged(viro::VIROState state, const std::optional<viro::Error>& error) override {
        std::lock_guard lock(mutex_);
        events_.push_back({state, error});
        changed_.notify_all();
    }
    // Gives the oldest event, or none once the wait is over. A wait of zero just empties what is
    // queued, as main() and logout() do. The predicate catches events queued before the wait began
    // and ignores spurious wakeups.
    std::optional<Event> next(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
        Event e = events_.front();
        events_.pop_front();
        return e;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
};

// Web pages only: a sign-in app's scheme cannot answer a terminal. Without a
// browser the address is shown (always, in fact) and the user opens it.
class TerminalOpener : public viro::URLHandler {
public:
    explicit TerminalOpener(bool browser) : browser_(browser) {}
    void open(const std::string& url) override { openURL(url, nullptr); }
    bool canOpen(const std::string& url) override {
        return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    }
    void openURL(const std::string& url, std::function<void(bool)> opened) override {
        if (browser_) {
            desktop_.openURL(url, std::move(opened));
        } else if (opened) {
            // With --no-browser nothing is launched and the answer is "not opened" straight away.
            // The callback may be null, as open() passes it.
            opened(false);
        }
    }

private:
    bool browser_;
    viro::DesktopURLHandler desktop_;
};

// UTC in ISO 8601 form, in whole seconds: 86400 s after the epoch gives 1970-01-02T00:00:00Z.
std::string when(std::chrono::system_clock::time_point t) {
    const std::time_t c = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&c, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void printLoginView() {
    const viro::LoginInfo info = viro::VIRO().loginInfo();
    std::cout << "signed in: " << (info.signedIn ? "yes" : "no") << "\n";
    if (!info.signedIn) return;
    if (info.accessTokenExpiry) {
        // Cut to whole seconds towards zero: 90.7 s left shows as 90. The number turns negative
        // once the token has expired.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*info.accessTokenExpiry -
                                                                           std::chrono::system_clock::now());
        std::cout << "access token expires: " << when(*info.accessTokenExpiry) << " (in " << left.count() << " s)\n";
    }
    if (info.scope) std::cout << "scope: " << *info.scope << "\n";
    if (info.idToken) {
        const auto& c = *info.idToken;
        std::cout << "subject: " << c.sub << "\nissuer: " << c.iss << "\naudience:";
        for (const auto& a : c.aud) std::cout << " " << a;
        std::cout << "\nID token issued: " << when(c.iat) << "\nID token expires: " << when(c.exp) << "\n";
        if (c.name) std::cout << "name: " << *c.name << "\n";
        if (c.email) std::cout << "email: " << *c.email << "\n";
    }
}

int reportError(const viro::Error& e) {
    std::cerr << "viro-login: " << viro::to_string(e) << "\n";
    return kFailed;
}

// Reads one pasted line from standard input without blocking; none while
// nothing complete has arrived. `closed` turns true at the end of input.
std::optional<std::string> pastedLine(std::string& buffer, bool& closed) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // A timeout of 0 makes poll return at once, so the loop in login() is not held up by a silent
    // terminal. After the end of input the descriptor is left alone, and only the buffer is still
    // worked off.
    if (!closed && ::poll(&p, 1, 0) > 0) {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // 0 is the end of input; a failed read is treated the same way, so the caller sees one
        // condition.
        if (n <= 0) {
            closed = true;
        } else {
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    auto end = buffer.find('\n');
    // Input that ends without a newline still counts as a line, so an address piped in by printf
    // is not lost.
    if (end == std::string::npos && closed && !buffer.empty()) end = buffer.size();
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    // Takes the newline along when there is one: from "ab\ncd" the line is "ab" and erasing three
    // characters leaves "cd" for the next call. At the very end of the buffer there is no newline
    // to skip.
    buffer.erase(0, end == buffer.size() ? end : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    return line;
}

// Works in two stages: wait for the address to show, then wait for the outcome while reading
// pasted lines. main() must have run initialize() and set `events` as the delegate, since success
// and failure are learned from that queue. The opener is installed before requestLogin() so that
// this login uses it.
int login(const Options& o, Events& events) {
    viro::url_handling::setHandler(std::make_shared<TerminalOpener>(!o.noBrowser));
    viro::VIRO().requestLogin();

    // The address is there once the login has been handed over (or has failed
    // to start, which the delegate says).
    std::optional<std::string> address;
    bool notOpened = false;
    const auto start = std::chrono::steady_clock::now();
    while (!(address = viro::VIRO().signInAddress()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        // The 20 ms wait is also the pause between two looks at the address.
        if (auto e = events.next(std::chrono::milliseconds(20))) {
            if (e->state.contains(viro::VIROState::loggedIn)) {
                std::cerr << "Already signed in.\n";
                printLoginView();
                return kOk;
            }
            if (e->error && e->error->underlyingErrorKey() == kNotOpened) {
                // Only remembered for now: the message speaks of "the address above", which has
                // not been printed yet.
                notOpened = true;
            } else if (e->error) {
                return reportError(*e->error);
            }
        }
    }
    if (!address) {
        std::cerr << "viro-login: the login did not start\n";
        return kFailed;
    }
    std::cerr << (o.noBrowser ? "" : "Opening the sign-in in your browser.\n")
              << "Open this address in a browser:\n\n    " << *address << "\n\n"
              << "After signing in, the browser returns here by itself when it runs on this machine. "
                 "Otherwise paste the address it ended on and press Enter.\n";
    auto sayNotOpened = [&] {
        // With --no-browser the opener reports failure by design, so there is nothing to tell the
        // user.
        if (!o.noBrowser)
            std::cerr << "No browser could be opened here: open the address above in a browser on any machine.\n";
    };
    if (notOpened) sayNotOpened();
    std::cerr << "Waiting for the sign-in (Ctrl-C gives up)...\n";

    // Only a loopback redirect can bring the answer without a paste.
    const std::string& r = *o.redirectURI;
    const bool loopback = r.rfind("http://127.0.0.1", 0) == 0 || r.rfind("http://[::1]", 0) == 0;
    std::string buffer;
    bool closed = false;
    auto lastDot = std::chrono::steady_clock::now();
    // Dots are for a person watching; a log file or pipe does not get them.
    const bool progress = ::isatty(STDERR_FILENO);
    // The event wait of up to 100 ms paces the loop, so a signal or a pasted line is normally
    // noticed within about that time.
    for (;;) {
        if (interrupted) {
            viro::VIRO().cancelLogin();
            std::cerr << "\nviro-login: sign-in given up\n";
            return kInterrupted;
        }
        // With a loopback redirect the login goes on without input, for instance when started with
        // </dev/null. A non-empty buffer also keeps it going, so lines already read are tried
        // before giving up.
        if (closed && buffer.empty() && !loopback) {
            viro::VIRO().cancelLogin();
            std::cerr << "viro-login: the input ended before an answer was pasted\n";
            return kFailed;
        }
        if (auto line = pastedLine(buffer, closed); line && !line->empty()) {
            // Runs the code exchange here; the outcome comes as an event.
            if (!viro::VIRO().handleURL(*line))
                std::cerr << "That address is not the answer to this sign-in; paste the address the browser "
                             "ended on.\n";
        }
        if (auto e = events.next(std::chrono::milliseconds(100))) {
            if (e->state.contains(viro::VIROState::loggedIn)) {
                if (progress) std::cerr << "\n";
                std::cerr << "Signed in.\n";
                printLoginView();
                return kOk;
            }
            if (e->error) {
                // An error without a key becomes "", which matches neither constant and is
                // therefore reported as final.
                const auto key = e->error->underlyingErrorKey().value_or("");
                if (key == kNotOpened) {
                    sayNotOpened();
                    continue;
                }
                if (key == kStrayURL) continue;  // said above, when the pasted line was refused
                // Ends the row of dots so that the message starts on its own line.
                if (progress) std::cerr << "\n";
                return reportError(*e->error);
            }
        }
        if (progress && std::chrono::steady_clock::now() - lastDot > std::chrono::seconds(5)) {
            std::cerr << "." << std::flush;
            lastDot = std::chrono::steady_clock::now();
        }
    }
}

int token() {
    try {
        // Called for its effect alone; the session is dropped.
        viro::VIRO().createSession();  // renews an expired access token first
    } catch (const viro::Error& e) {
        // The failure itself does not say whether a login exists, so the login is looked at
        // afterwards: none gives exit 3, while an existing one whose session could not be made
        // gives exit 1.
        if (!viro::VIRO().loginInfo().signedIn) {
            std::cerr << "viro-login: not signed in\n";
            return kNotSignedIn;
        }
        return reportError(e);
    }
    // Read after createSession(), so that a token renewed there is the one printed.
    const auto info = viro::VIRO().loginInfo(true);
    if (!info.accessToken) {
        std::cerr << "viro-login: not signed in\n";
        return kNotSignedIn;
    }
    std::cout << *info.accessToken << "\n";
    return kOk;
}

int call(const std::string& url) {
    // Declared outside the try block because the session is still needed after it; the optional
    // allows that without a default session.
    std::optional<viro::URLSession> session;
    try {
        session = viro::VIRO().createSession();
    } catch (const viro::Error& e) {
        if (!viro::VIRO().loginInfo().signedIn) {
            std::cerr << "viro-login: not signed in\n";
            return kNotSignedIn;
        }
        return reportError(e);
    }
    const viro::URLSessionResult result = session->data(viro::URLRequest(url));
    if (result.error) {
        std::cerr << "viro-login: " << result.error->description() << "\n";
        return kFailed;
    }
    // 0 stands for "no response" and ends as kHttpError below.
    const long status = result.response ? result.response->statusCode : 0;
    std::cerr << "HTTP " << status << "\n";
    // The body is passed on unchanged, with no newline added, and for 4xx and 5xx too, so a script
    // can read the server's explanation.
    if (result.data) std::cout << *result.data << std::flush;
    // Redirect codes count as success: 304 exits 0, while 404, 500 and the 0 from above exit 4.
    return status >= 200 && status < 400 ? kOk : kHttpError;
}

int logout(Events& events) {
    // Having nothing to sign out of is success, so a script can run logout repeatedly.
    if (!viro::VIRO().loginInfo().signedIn) {
        std::cerr << "Not signed in.\n";
        return kOk;
    }
    viro::VIRO().requestLogout();  // blocks until the revocations are done
    int rc = kOk;
    // The call above has finished its work, so a zero wait is enough to collect its events. Every
    // error is printed, and a single one makes the exit code 1.
    while (auto e = events.next(std::chrono::milliseconds(0))) {
        if (e->error) rc = reportError(*e->error);
    }
    if (rc == kOk) std::cerr << "Signed out.\n";
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << kUsageText;
        return kUsage;
    }
    const Options& o = *options;
    // Each command with the exact number of arguments it takes: "call" without a URL and "status
    // x" both end in the usage text. A command added here also needs its own branch below, where
    // the last else runs logout.
    static const std::map<std::string, std::size_t> kArguments = {
        {"login", 0}, {"status", 0}, {"token", 0}, {"call", 1}, {"logout", 0}};
    const auto command = kArguments.find(o.command);
    if (command == kArguments.end() || command->second != o.arguments.size()) {
        std::cerr << "viro-login: unknown command or wrong arguments: " << o.command << "\n" << kUsageText;
        return kUsage;
    }
    if (!o.clientId) {
        std::cerr << "viro-login: no client id (--client-id or VIRO_CLIENT_ID)\n";
        return kUsage;
    }
    const auto secret = clientSecret(o);
    // clientSecret() has already said what went wrong.
    if (!secret) return kUsage;

    struct sigaction on {};
    on.sa_handler = [](int) { interrupted = true; };
    ::sigaction(SIGINT, &on, nullptr);
    ::sigaction(SIGTERM, &on, nullptr);

    try {
        // Has to come before initialize(), which already turns to the secure store.
        if (o.appId) viro::settings::set(viro::Setting::ApplicationId, *o.appId);
    } catch (const viro::SettingError& e) {
        std::cerr << "viro-login: " << e.what() << "\n";
        return kUsage;
    }
    // Set as delegate before initialize(), so that errors reported during that call are queued and
    // can be printed below.
    auto events = std::make_shared<Events>();
    viro::VIRO().setAuthDelegate(events);
    const viro::VIROState state = viro::VIRO().initialize(*o.clientId, *secret, *o.scope, *o.redirectURI, o.sandbox);
    if (!state.contains(viro::VIROState::initialized)) {
        std::cerr << "viro-login: the client registration was refused\n";
        return kUsage;
    }
    // initialize() reports a secure store that does not answer; that is no
    // reason to stop, but worth saying.
    while (auto e = events->next(std::chrono::milliseconds(0))) {
        if (e->error) std::cerr << "viro-login: " << viro::to_string(*e->error) << "\n";
    }

    int rc = kOk;
    if (o.command == "login") {
        rc = login(o, *events);
    } else if (o.command == "status") {
        printLoginView();
        // The view on standard output already says "signed in: no"; the exit code and the message
        // on standard error repeat it for scripts that discard the output.
        rc = viro::VIRO().loginInfo().signedIn ? kOk : kNotSignedIn;
        if (rc == kNotSignedIn) std::cerr << "viro-login: not signed in\n";
    } else if (o.command == "token") {
        rc = token();
    } else if (o.command == "call") {
        // The argument is there: the table check let "call" through only with exactly one.
        rc = call(o.arguments[0]);
    } else {
        rc = logout(*events);
    }
    viro::VIRO().setAuthDelegate(nullptr);
    std::cout << std::flush;
    return rc;
}
