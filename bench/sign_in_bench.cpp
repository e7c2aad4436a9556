// A whole login on loopback against the local OpenID Connect provider:
// requestLogin() (authorization request), the sign-in app stand-in (request,
// sign-in form, sign-in, redirect) and handleURL() with the code exchange,
// timed from requestLogin() to the delegate's call. The phases are printed
// too: hand-over (requestLogin() until the URL handler is called), the
// stand-in's sign-in, and handleURL() until the delegate's call.
//
// Baseline, measured in the same run and interleaved with it round by round
// (which side goes first alternates): a plain libcurl program making the same
// HTTP calls with one easy handle kept for the whole run, the way a careful
// hand-written client would. It draws its PKCE verifier and state with the
// library's request core, as the library does, starts every login with an
// empty in-memory cookie jar (so does the stand-in), verifies the provider
// against the test CA, checks the state on the redirect and sends the code
// with the Basic credential, then parses the token answer.
//
// The stand-in keeps its connection between logins as well, so both sides
// run on warm connections and the figure is the library's own cost.
//
// Prints the medians of both sides and the per-round ratio library / raw as
// min / median / max (target <= 1.2). No secret, code or token is printed.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
#include "framework/controller.hpp"

namespace {

using namespace viro;
using bench::median;
using bench::milliseconds;
using bench::SteadyClock;

constexpr int kRounds = 15;
constexpr int kWarmUpRounds = 2;  // node compiles its code paths on the first requests
constexpr int kMaxSteps = 12;     // bounds the redirects a raw login follows

class Signal : public VIROapiDelegate {
public:
    void viroAuthStateChanged(VIROState state, const std::optional<Error>& error) override {
        std::lock_guard lock(mutex_);
        ok_ = state.contains(VIROState::loggedIn) && !error;
        done_ = true;
        at_ = SteadyClock::now();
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
    SteadyClock::time_point at() {
        std::lock_guard lock(mutex_);
        return at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false, ok_ = false;
    SteadyClock::time_point at_;
};

// When the library handed the URL over and when the stand-in's redirect
// reached the app, so the login can be split into its phases.
struct Marks {
    std::mutex mutex;
    SteadyClock::time_point handedOver, delivered;
};

// The stand-in's URL handling, noting when the library calls it.
class TimedHandler : public URLHandler {
public:
    TimedHandler(std::shared_ptr<URLHandler> inner, Marks& marks) : inner_(std::move(inner)), marks_(marks) {}
    void open(const std::string& url) override {
        {
            std::lock_guard lock(marks_.mutex);
            marks_.handedOver = SteadyClock::now();
        }
        inner_->open(url);
    }
    bool canOpen(const std::string& url) override { return inner_->canOpen(url); }

private:
    std::shared_ptr<URLHandler> inner_;
    Marks& marks_;
};

std::string takeText(MemoryStruct record) {
    std::string text = record.memory ? record.memory : "";
    std::free(record.memory);
    return text;
}

struct CurlEasyFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct CurlTextFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// The login's HTTP calls made directly with libcurl on one easy handle that
// stays open from round to round.
class RawClient {
public:
    explicit RawClient(const test::LocalProvider& provider) : provider_(provider), curl_(curl_easy_init()) {
        if (!curl_) throw std::runtime_error("curl_easy_init failed");
        const auto& o = provider.options();
        const std::string ca = provider.caFile();
        CURL* h = curl_.get();
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie jar
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RawClient::onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &RawClient::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);

        // What the client knows before any login: its credential line and
        // the encoded sign-in form.
        const std::string pair = o.clientId + ":" + o.clientSecret;
        std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
        encoded.resize(static_cast<size_t>(n));
        credential_.reset(curl_slist_append(nullptr, ("Authorization: Basic " + encoded).c_str()));
        if (!credential_) throw std::runtime_error("curl_slist_append failed");
        signInForm_ = "login=" + escape(o.user) + "&password=" + escape(o.password);
        redirectUri_ = o.redirectUri;
        clientId_ = o.clientId;
    }

    // One login; throws std::runtime_error (with no secret in its text) when
    // it does not end with an access token. `redirected` is when the
    // provider's redirect arrived, before the code exchange.
    void login(SteadyClock::time_point& redirected) {
        std::string url = takeText(_authorizationRequest(redirectUri_.c_str(), clientId_.c_str(),
                                                         "openid%20offline_access", 0));
        const std::string state = test::queryValue(url, "state");
        if (url.empty() || state.empty()) throw std::runtime_error("no authorization request");
        curl_easy_setopt(curl_.get(), CURLOPT_COOKIELIST, "ALL");

        const std::string issuer = provider_.issuer();
        std::string form;
        std::string redirect;
        for (int step = 0; step < kMaxSteps && redirect.empty(); ++step) {
            const long status = perform(url, form.empty() ? nullptr : &form);
            form.clear();
            if (status >= 300 && status < 400 && !location_.empty()) {
                if (location_.front() == '/')
                    url = issuer + location_;
                else if (location_.rfind("https://", 0) == 0)
                    url = location_;
                else
                    redirect = location_;
                continue;
            }
            const auto at = body_.find("action=\"/interaction/");
            if (status != 200 || at == std::string::npos)
                throw std::runtime_error("the provider answered HTTP " + std::to_string(status));
            url = issuer + body_.substr(at + 8, body_.find('"', at + 8) - at - 8);
            form = signInForm_;
        }
        if (redirect.empty()) throw std::runtime_error("the sign-in did not end in a redirect");
        redirected = SteadyClock::now();
        if (test::queryValue(redirect, "state") != state) throw std::runtime_error("the redirect's state differs");
        const std::string code = test::queryValue(redirect, "code");
        if (code.empty()) throw std::runtime_error("the redirect holds no code");

        // The code as it arrived in the URL, decoded, then form-encoded into
        // the body, as the library does.
        int length = 0;
        std::unique_ptr<char, CurlTextFree> decoded(
            curl_easy_unescape(curl_.get(), code.c_str(), static_cast<int>(code.size()), &length));
        if (!decoded) throw std::runtime_error("the code cannot be decoded");
        std::string body = "grant_type=authorization_code&code_verifier=" + std::string(codeVerifier) +
                           "&redirect_uri=" + redirectUri_ + "&code=" +
                           escape(std::string(decoded.get(), static_cast<size_t>(length)));
        curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, credential_.get());
        const long status = perform(issuer + "/token", &body);
        curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, nullptr);
        auto answer = nlohmann::json::parse(body_, nullptr, false);
        if (status != 200 || !answer.is_object() || !answer.contains("access_token") ||
            !answer["access_token"].is_string())
            throw std::runtime_error("the token endpoint answered HTTP " + std::to_string(status) + " without tokens");
    }

    // New connections made so far (all of them on this handle).
    long connections() const { return connections_; }
    // HTTP calls made so far.
    long calls() const { return calls_; }

private:
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        static_cast<RawClient*>(self)->body_.append(data, size * count);
        return size * count;
    }

    // The raw Location value, as the stand-in takes it.
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        const std::string_view line(data, size * count);
        constexpr std::string_view name = "location:";
        if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            auto value = line.substr(name.size());
            const auto begin = value.find_first_not_of(" \t");
            const auto end = value.find_last_not_of("\r\n \t");
            static_cast<RawClient*>(self)->location_ =
                begin == std::string_view::npos ? "" : std::string(value.substr(begin, end - begin + 1));
        }
        return size * count;
    }

    long perform(const std::string& url, const std::string* form) {
        CURL* h = curl_.get();
        body_.clear();
        location_.clear();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        if (form) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        const CURLcode rc = curl_easy_perform(h);
        ++calls_;
        if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
        long status = 0, connects = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
        connections_ += connects;
        return status;
    }

    std::string escape(const std::string& text) {
        std::unique_ptr<char, CurlTextFree> out(
            curl_easy_escape(curl_.get(), text.c_str(), static_cast<int>(text.size())));
        if (!out) throw std::runtime_error("curl_easy_escape failed");
        return out.get();
    }

    const test::LocalProvider& provider_;
    std::unique_ptr<CURL, CurlEasyFree> curl_;
    std::unique_ptr<curl_slist, CurlSlistFree> credential_;
    std::string signInForm_, redirectUri_, clientId_;
    std::string body_, location_;
    long connections_ = 0, calls_ = 0;
};

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), median(v), v.back()};
}

}  // namespace

int main() {
    test::LocalProvider provider;
    provider.start();
    provider.applyToSettings();
    secure_store::setBackend(std::make_shared<MemoryStore>());
    const auto& o = provider.options();

    test::SignInAppStandIn app(provider);
    Marks marks;
    auto standIn = std::make_shared<test::StandInURLHandler>(app, [&marks](const std::string& redirect) {
        {
            std::lock_guard lock(marks.mutex);
            marks.delivered = SteadyClock::now();
        }
        VIRO().handleURL(redirect);
    });
    url_handling::setHandler(std::make_shared<TimedHandler>(standIn, marks));
    auto signal = std::make_shared<Signal>();
    VIRO().setAuthDelegate(signal);
    VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", o.redirectUri, false);

    // Phases of the last login of each side, in milliseconds.
    double viroHandOver = 0, viroSignIn = 0, viroExchange = 0, rawSignIn = 0, rawExchange = 0;
    auto viroLogin = [&] {
        viro::Controller::shared().setCurrentState({VIROState::initialized, VIROState::loggedOut});
        signal->reset();
        const auto start = SteadyClock::now();
        VIRO().requestLogin();
        if (!signal->wait()) throw std::runtime_error("the login through VIRO failed");
        // The delegate's call ends the login; waking this thread up after it
        // is the benchmark's own cost.
        const auto end = signal->at();
        std::lock_guard lock(marks.mutex);
        viroHandOver = milliseconds(marks.handedOver - start);
        viroSignIn = milliseconds(marks.delivered - marks.handedOver);
        viroExchange = milliseconds(end - marks.delivered);
        return milliseconds(end - start);
    };
    RawClient raw(provider);
    auto rawLogin = [&] {
        SteadyClock::time_point redirected;
        const auto start = SteadyClock::now();
        raw.login(redirected);
        const auto end = SteadyClock::now();
        rawSignIn = milliseconds(redirected - start);
        rawExchange = milliseconds(end - redirected);
        return milliseconds(end - start);
    };

    std::vector<double> viroTimes, rawTimes, ratios;
    std::vector<double> handOvers, viroSignIns, viroExchanges, rawSignIns, rawExchanges;
    long warmCalls = 0, warmConnections = 0;
    try {
        for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
            double viroTime, rawTime;
            if (round % 2 == 0) {
                viroTime = viroLogin();
                rawTime = rawLogin();
            } else {
                rawTime = rawLogin();
                viroTime = viroLogin();
            }
            if (round + 1 == kWarmUpRounds) {
                warmCalls = raw.calls();
                warmConnections = raw.connections();
            }
            if (round < kWarmUpRounds) continue;
            viroTimes.push_back(viroTime);
            rawTimes.push_back(rawTime);
            handOvers.push_back(viroHandOver);
            viroSignIns.push_back(viroSignIn);
            viroExchanges.push_back(viroExchange);
            rawSignIns.push_back(rawSignIn);
            rawExchanges.push_back(rawExchange);
            ratios.push_back(viroTime / rawTime);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    const Spread v = spread(viroTimes), r = spread(rawTimes), q = spread(ratios);
    std::printf("login, %d interleaved rounds after %d warm-up rounds\n", kRounds, kWarmUpRounds);
    std::printf("  VIRO (requestLogin, stand-in, handleURL, exchange): median %7.2f ms  (min %7.2f, max %7.2f)\n",
                v.median, v.min, v.max);
    std::printf("  raw libcurl, one reused handle (baseline):          median %7.2f ms  (min %7.2f, max %7.2f)\n",
                r.median, r.min, r.max);
    std::printf("  medians of the phases, VIRO: hand-over %.2f ms, stand-in's sign-in %.2f ms, "
                "handleURL to delegate %.2f ms\n",
                median(handOvers), median(viroSignIns), median(viroExchanges));
    std::printf("                        raw:  sign-in calls %.2f ms, code exchange %.2f ms\n", median(rawSignIns),
                median(rawExchanges));
    std::printf("  raw side: %.1f HTTP calls per login, %ld new connections in the timed rounds\n",
                static_cast<double>(raw.calls() - warmCalls) / kRounds, raw.connections() - warmConnections);
    std::printf("  ratio VIRO / raw per round: min %.3f  median %.3f  max %.3f   (target <= 1.2)\n", q.min, q.median,
                q.max);
    return 0;
}
