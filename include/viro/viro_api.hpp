// The controller: the one object through which a host app signs its user in.
//
//   struct App : viro::VIROapiDelegate {
//       void viroAuthStateChanged(viro::VIROState state, const std::optional<viro::Error>& error) override;
//   };
//   viro::VIRO().setAuthDelegate(app);
//   viro::VIRO().initialize("client", secret, "openid profile", "org.example.app://signin", false);
//   viro::VIRO().requestLogin();            // returns at once
//   ...
//   viro::VIRO().handleURL(redirectUrl);     // from the app's URL callback
//
// The shared controller is VIROapi::sharedInstance(), created on first use;
// VIRO() returns the same object (C++ has no module-level constant that is
// created lazily, so it is a function). A second VIROapi is not supported.
//
// Threads: requestLogin() does its work on a background queue and opens the
// sign-in app on the main queue (viro/executor.hpp); handleURL() runs on the
// caller's thread and exchanges the code there, network request included.
// The delegate is called on whichever of these threads made the change, never
// while the controller holds a lock, so it may call back into the controller.
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <viro/error.hpp>
#include <viro/export.h>
#include <viro/login_info.hpp>
#include <viro/tavrel_api.hpp>
#include <viro/url_session.hpp>
#include <viro/viro_state.hpp>

namespace viro {

// Receives every login state change and every failure.
class VIRO_EXPORT VIROapiDelegate {
public:
    virtual ~VIROapiDelegate();
    // `newState` is the controller's state at the moment of the call;
    // `withError` is set for failures only.
    virtual void viroAuthStateChanged(VIROState newState, const std::optional<Error>& withError) = 0;
};

// Progress of the host's own transfers; the controller only keeps it.
class VIRO_EXPORT VIROSessionDelegate {
public:
    virtual ~VIROSessionDelegate();
    virtual void viroSession(std::int64_t totalBytesExpectedToSend, std::int64_t totalBytesSent,
                             std::int64_t totalBytesExpectedToReceive, std::int64_t didReceive);
};

class VIRO_EXPORT VIROapi {
public:
    // The shared controller, created on first use and never destroyed.
    static VIROapi& sharedInstance();

    VIROapi(const VIROapi&) = delete;
    VIROapi& operator=(const VIROapi&) = delete;

    // Who hears of state changes and failures; held strongly. Never block.
    std::shared_ptr<VIROapiDelegate> authDelegate() const;
    void setAuthDelegate(std::shared_ptr<VIROapiDelegate> delegate);
    // Kept only; the library never calls it. Never blocks.
    std::shared_ptr<VIROSessionDelegate> sessionDelegate() const;
    void setSessionDelegate(std::shared_ptr<VIROSessionDelegate> delegate);

    // The library's own version text (not the host app's), e.g. "1.0.0".
    std::optional<std::string> versionString() const;

    // Stores the client registration (the redirect URI and the scope are
    // kept percent-encoded for a query), restores a stored login and starts
    // the token checks. Returns [initialized] or the restored logged-in state.
    // `use_Sandbox` true signs in against the provider's sandbox (its test
    // accounts): the sandbox authorization path on the LoginHost and the
    // token and revocation endpoints on the SandboxApiHost (settings.hpp);
    // false against production, on the ApiHost.
    //
    // Blocks while the stored login is read: at most 5 seconds for all
    // secure-store calls together. A store that is locked or does not answer
    // in that time leaves [initialized] and is read again at the next
    // became-active check.
    VIROState initialize(std::string_view client_id, std::string_view client_secret, std::string_view scope,
                         std::string_view redirect_URI, bool use_Sandbox);

    // The login state as this process knows it. Never blocks.
    VIROState getState() const;

    // Starts an interactive login on a background queue and returns at once.
    // Before initialize() the delegate receives [uninitialized]; while signed
    // in, the current state. Otherwise the authorization request goes to the
    // sign-in app (or the in-app browser, or the default browser) and the
    // answer comes back through handleURL().
    void requestLogin();

    // True when the desktop has an application for the sign-in app's scheme.
    // Asks the desktop (xdg-mime, or the host's URLHandler): at most 5 seconds.
    bool isLorimoAvailable() const;

    // Gives up the login that waits for its answer: the delegate hears the
    // cancelled error (domain "Login cancelled", key "E4B17C2A9F30") with
    // [initialized, loggedOut], a loopback listener closes, and an answer
    // that arrives later is refused. False when no login was waiting (none
    // started, or its answer is already being exchanged). Blocks only while
    // the listener's thread ends (at once).
    //
    // A login that waits longer than the LoginTimeoutMs setting (10 minutes
    // by default) ends the same way with the timed-out error (domain "Login
    // timed out", key "5A9E03D7C6B1").
    bool cancelLogin();

    // Takes a URL the app was asked to open. Returns true when it was an
    // answer of the authorization server (accepted, or reported to the
    // delegate as an error), false otherwise. Runs the code exchange on the
    // calling thread before returning: one token request (at most the
    // TotalTimeoutMs setting, 30 seconds by default) and the store writes.
    bool handleURL(std::string_view url);

    // Ends the login: revokes both tokens at the provider (skipped when the
    // machine is offline), forgets them in memory and in the secure store,
    // moves to [initialized, loggedOut], tells the delegate and stops the
    // token checks. When nobody is signed in, only tells the delegate the
    // unchanged state. Blocks until done: first for a refresh in flight,
    // then for the two revocations (together at most the TotalTimeoutMs
    // setting) and the store writes.
    void requestLogout();

    // Asks the provider to revoke the access token, then the refresh token;
    // changes nothing here. Does nothing without a token or network. Blocks
    // for the two requests (together at most the TotalTimeoutMs setting).
    void revokeToken();

    // Logs out when signed in (blocking as requestLogout() does), then
    // forgets the delegate and the client registration; returns
    // [uninitialized]. initialize() starts over.
    VIROState clean();

    // A new HTTPS session whose requests carry "Authorization: Bearer" with
    // the current access token. An access token that expired more than 5
    // seconds ago is refreshed first (callers arriving during a refresh wait
    // for it and share its outcome): then this blocks for one token request
    // (at most the TotalTimeoutMs setting) and the store write. Throws the
    // no-token error (code 1, key "1F6487D6DBA6") without a usable token, or
    // the refresh error.
    URLSession createSession();

    // createSession(), or a plain session without the header when it throws.
    URLSession session();

    // A Tavrel API client on a new createSession() session; none when no
    // session can be made.
    std::optional<TavrelAPI> tavrelAPI();

    // The current login: signed in or not, the access token's expiry, the
    // granted scope and the checked claims of the ID token. The access token
    // itself only with `withAccessToken`. Never blocks on the network or the
    // store.
    LoginInfo loginInfo(bool withAccessToken = false) const;

    // The address the user should open in a browser to sign in, while a
    // login waits for its answer; none when no login waits. It is what the
    // login handed to the opener, so a terminal app can print it ("Open this
    // address in a browser: ...") whether or not the opener succeeded, and
    // on the error "A7D2E94C1B60" (the opener could not open it). An answer
    // reached elsewhere is passed in with handleURL() (paste-back).
    std::optional<std::string> signInAddress() const;

private:
    VIRO_HIDDEN VIROapi();
    VIRO_HIDDEN ~VIROapi();
};

// The shared controller; the same object as VIROapi::sharedInstance().
VIRO_EXPORT VIROapi& VIRO();

}  // namespace viro
