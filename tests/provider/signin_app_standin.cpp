/*
 * Signs the test user in with libcurl, doing by hand what a browser would. signIn() records the
 * URL it gets, authorizationRequest() turns it into an HTTPS request, and login() follows
 * redirects and posts the sign-in form until a Location leaves HTTPS. One easy handle passes from
 * one finished sign-in to the next. The mutex guards the answer, the recorded URLs and that idle
 * handle but is not held during network calls, so sign-ins can overlap.
 */
#include "provider/signin_app_standin.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace viro::test {
namespace {

constexpr std::string_view kAppScheme = "ORVEKLorimo://";
// Each step is one request, so a redirect loop or a form that keeps coming back ends in an
// exception after 12 requests.
constexpr int kMaxSteps = 12;

struct Response {
    long status = 0;
    std::string location;
    std::string body;
};

// libcurl aborts the transfer when a callback returns another size than it was given, so the full
// size is returned even when text is dropped. Once the body has reached 1 MiB, further pieces are
// ignored.
size_t onBody(char* data, size_t size, size_t count, void* out) {
    auto* r = static_cast<Response*>(out);
    if (r->body.size() < (1u << 20)) r->body.append(data, size * count);
    return size * count;
}

// The raw Location header: libcurl's own redirect URL would be normalised,
// and the custom-scheme redirect must reach the app byte for byte.
size_t onHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    static const std::string name = "location:";
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        auto value = line.substr(name.size());
        auto begin = value.find_first_not_of(" \t");
        auto end = value.find_last_not_of("\r\n \t");
        static_cast<Response*>(out)->location = begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
    }
    return size * count;
}

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.data(), prefix.size()) == 0;
}

// Treats the two positions differently so that the URL stays well formed. After "&" the separator
// goes with the parameter: "?a=1&x=2&b=3" without x becomes "?a=1&b=3". After "?" the question
// mark stays and the following "&" goes: "?x=2&a=1" becomes "?a=1".
std::string eraseParameter(std::string url, const std::string& name) {
    for (char sep : {'&', '?'}) {
        auto at = url.find(std::string(1, sep) + name + "=");
        if (at == std::string::npos) continue;
        auto end = url.find('&', at + 1);
        if (sep == '?') {
            url.erase(at + 1, end == std::string::npos ? std::string::npos : end - at);
        } else {
            url.erase(at, end == std::string::npos ? std::string::npos : end - at);
        }
    }
    return url;
}

std::string formEncode(CURL* curl, const std::string& text) {
    std::unique_ptr<char, decltype(&curl_free)> out(curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size())),
                                                    &curl_free);
    return out ? out.get() : "";
}

// "/interaction/<uid>/" from the sign-in form's action, or "".
std::string interactionPath(const std::string& html) {
    static const std::string marker = "action=\"/interaction/";
    auto at = html.find(marker);
    if (at == std::string::npos) return {};
    auto begin = at + 8;  // after 'action="'
    auto end = html.find('/', begin + 13);
    if (end == std::string::npos) return {};
    std::string path = html.substr(begin, end - begin + 1);
    // "/interaction/" has 13 characters and the closing slash is one more, so size minus 14 is the
    // length of the uid. Characters other than letters, digits, "-" and "_" reject the path, since
    // it goes into the next URL unescaped.
    for (char c : path.substr(13, path.size() - 14))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return {};
    return path;
}

}  // namespace

void SignInAppStandIn::HandleRelease::operator()(void* handle) const noexcept { curl_easy_cleanup(handle); }

SignInAppStandIn::SignInAppStandIn(const LocalProvider& provider) : provider_(provider) {}

SignInAppStandIn::~SignInAppStandIn() = default;

SignInAppStandIn::Handle SignInAppStandIn::takeHandle() {
    {
        std::lock_guard lock(mutex_);
        // Moving the handle out leaves idle_ null, so a sign-in running meanwhile creates its own
        // and no two threads share an easy handle.
        if (idle_) return std::move(idle_);
    }
    Handle handle(curl_easy_init());
    if (!handle) throw std::runtime_error("curl_easy_init failed");
    CURL* curl = handle.get();
    const std::string ca = provider_.caFile();
    // These options stay on the handle, so a reused one does not need them set again.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // in-memory cookie jar
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    return handle;
}

void SignInAppStandIn::returnHandle(Handle handle) {
    std::lock_guard lock(mutex_);
    // When sign-ins overlapped, the first to finish fills the slot; a later handle is cleaned up,
    // and its connection with it.
    if (!idle_) idle_ = std::move(handle);
}

void SignInAppStandIn::setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
}

std::vector<std::string> SignInAppStandIn::handedOver() const {
    std::lock_guard lock(mutex_);
    return handedOver_;
}

std::string SignInAppStandIn::authorizationRequest(const std::string& handedOver) const {
    std::string url = handedOver;
    if (startsWithNoCase(url, kAppScheme))
        url = provider_.issuer() + "/openid/" + url.substr(kAppScheme.size());
    return eraseParameter(eraseParameter(url, "displayname"), "isOrvek");
}

std::string SignInAppStandIn::signIn(const std::string& handedOver) {
    {
        std::lock_guard lock(mutex_);
        handedOver_.push_back(handedOver);
    }
    return login(authorizationRequest(handedOver));
}

std::string SignInAppStandIn::login(const std::string& start) {
    // A handle that failed a sign-in is not kept: it is dropped with the
    // exception, and the next sign-in starts on a new one.
    Handle curl = takeHandle();
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        // Copied once, so setAnswer() during a sign-in does not change the one under way.
        answer = answer_;
    }
    // The provider's session cookie from the previous sign-in would let it
    // skip the sign-in form.
    curl_easy_setopt(curl.get(), CURLOPT_COOKIELIST, "ALL");

    std::string url = start;
    std::string form;
    for (int step = 0; step < kMaxSteps; ++step) {
        Response r;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onBody);
        // r lives for one step only, so both data pointers must be set again before each transfer.
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &r);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &r);
        if (form.empty()) {
            // Switches the handle back to GET after a step that posted the form.
            curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
        } else {
            // libcurl does not copy this text, so form must stay unchanged until
            // curl_easy_perform() returns. Clearing it afterwards makes the redirect that follows
            // a GET.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
        }
        CURLcode rc = curl_easy_perform(curl.get());
        if (rc != CURLE_OK) throw std::runtime_error(std::string("sign-in request failed: ") + curl_easy_strerror(rc));
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &r.status);
        form.clear();
        if (r.status >= 300 && r.status < 400 && !r.location.empty()) {
            if (r.location.front() == '/') {
                url = provider_.issuer() + r.location;
            } else if (startsWithNoCase(r.location, "https://")) {
                url = r.location;
            } else {
                returnHandle(std::move(curl));
                return r.location;  // the redirect into the app
            }
            continue;
        }
        auto formPath = interactionPath(r.body);
        if (r.status == 200 && !formPath.empty()) {
            const auto& o = provider_.options();
            url = provider_.issuer() + formPath + (answer == Answer::SignIn ? "login" : "deny");
            form = "login=" + formEncode(curl.get(), o.user) + "&password=" + formEncode(curl.get(), o.password);
            continue;
        }
        throw std::runtime_error("the provider answered the sign-in with HTTP " + std::to_string(r.status) + ": " +
                                 r.body.substr(0, 200));
    }
    throw std::runtime_error("the sign-in did not end in a redirect");
}

std::string queryValue(const std::string& url, const std::string& name) {
    for (char sep : {'?', '&', '#'}) {
        auto at = url.find(std::string(1, sep) + name + "=");
        if (at == std::string::npos) continue;
        auto begin = at + name.size() + 2;
        auto end = url.find_first_of("&#", begin);
        return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return {};
}

}  // namespace viro::test
