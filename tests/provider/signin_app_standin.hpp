// Stands in for the provider's sign-in app: takes the URL the library hands
// over ("ORVEKLorimo://authorize?..." or, in the sandbox, the HTTPS
// authorization request), turns it back into the HTTPS authorization request,
// signs the test user in at the local provider without a browser (HTTPS with
// a cookie jar, peer verified against the test CA) and returns the redirect
// the provider sends back, as the platform would deliver it to the host app.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "provider/local_provider.hpp"

namespace viro::test {

class SignInAppStandIn {
public:
    // What the user does on the sign-in page.
    enum class Answer { SignIn, Deny };

    explicit SignInAppStandIn(const LocalProvider& provider);
    ~SignInAppStandIn();
    SignInAppStandIn(const SignInAppStandIn&) = delete;
    SignInAppStandIn& operator=(const SignInAppStandIn&) = delete;

    void setAnswer(Answer answer);

    // The HTTPS authorization request a handed-over URL stands for: the
    // sign-in app's scheme replaced by the login host's "/openid/" path, and
    // the "displayname" and "isOrvek" parameters meant for the app removed.
    std::string authorizationRequest(const std::string& handedOver) const;

    // Runs the sign-in for a handed-over URL and returns the redirect URL the
    // provider answers with (for example "org.orvek.virodemo://signin#code=...").
    // Throws std::runtime_error when the provider does not end in a redirect
    // to a non-HTTPS URL within a few steps.
    //
    // Each sign-in starts with an empty cookie jar, as a freshly opened app
    // would, but goes over the connection the previous one left open (one
    // easy handle is kept between sign-ins): a real sign-in app keeps its
    // connection, and timings of the library must not include the stand-in's
    // TLS handshakes. Sign-ins at the same time each get a handle of their own.
    std::string signIn(const std::string& handedOver);

    // Every URL handed over so far, in order.
    std::vector<std::string> handedOver() const;

private:
    struct HandleRelease {
        void operator()(void* handle) const noexcept;
    };
    // A CURL easy handle; kept opaque so users of this header need not
    // include libcurl.
    using Handle = std::unique_ptr<void, HandleRelease>;

    std::string login(const std::string& url);
    Handle takeHandle();
    void returnHandle(Handle handle);

    const LocalProvider& provider_;
    mutable std::mutex mutex_;
    Answer answer_ = Answer::SignIn;
    std::vector<std::string> handedOver_;
    // The handle the last sign-in finished with, idle until the next one.
    Handle idle_;
};

// Value of a query parameter in a URL (first occurrence, not decoded), or ""
// when absent.
std::string queryValue(const std::string& url, const std::string& name);

}  // namespace viro::test
