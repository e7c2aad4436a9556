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

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <viro/error.hpp>
#include <viro/export.h>
#include <viro/in_app_browser.hpp>
#include <viro/login_info.hpp>
#include <viro/tavrel_api.hpp>
#include <viro/url_session.hpp>
#include <viro/viro_state.hpp>

namespace viro {

class Token;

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

// URL parameters: one entry per name; the value is absent for an item
// without "=" (as in "?error").
using ParamMap = std::map<std::string, std::optional<std::string>>;

class VIRO_EXPORT VIROapi {
public:
    // The shared controller, created on first use.
    static VIROapi& sharedInstance();

    VIROapi();
    ~VIROapi();
    VIROapi(const VIROapi&) = delete;
    VIROapi& operator=(const VIROapi&) = delete;

    // --- for host apps --------------------------------------------------

    std::shared_ptr<VIROapiDelegate> authDelegate() const;
    void setAuthDelegate(std::shared_ptr<VIROapiDelegate> delegate);
    std::shared_ptr<VIROSessionDelegate> sessionDelegate() const;
    void setSessionDelegate(std::shared_ptr<VIROSessionDelegate> delegate);

    // The library's own version text (not the host app's), e.g. "1.0.0".
    std::optional<std::string> versionString() const;

    // Stores the client registration (the redirect URI and the scope are
    // kept percent-encoded for a query), restores a stored login and starts
    // the token checks. Returns [initialized] or the restored logged-in state.
    VIROState initialize(std::string_view client_id, std::string_view client_secret, std::string_view scope,
                         std::string_view redirect_URI, bool use_Sandbox);

    VIROState getState() const;

    // Starts an interactive login on a background queue and returns at once.
    // Before initialize() the delegate receives [uninitialized]; while signed
    // in, the current state. Otherwise the authorization request goes to the
    // sign-in app (or the in-app browser) and the answer comes back through
    // handleURL().
    void requestLogin();

    // True when the desktop has an application for the sign-in app's scheme.
    bool isLorimoAvailable() const;

    // Gives up the login that waits for its answer: the delegate hears the
    // cancelled error (domain "Login cancelled", key "E4B17C2A9F30") with
    // [initialized, loggedOut], a loopback listener closes, and an answer
    // that arrives later is refused. False when no login was waiting (none
    // started, or its answer is already being exchanged).
    //
    // A login that waits longer than the LoginTimeoutMs setting (10 minutes
    // by default) ends the same way with the timed-out error (domain "Login
    // timed out", key "5A9E03D7C6B1").
    bool cancelLogin();

    // Takes a URL the app was asked to open. Returns true when it was an
    // answer of the authorization server (accepted, or reported to the
    // delegate as an error), false otherwise. Runs the code exchange on the
    // calling thread before returning.
    bool handleURL(std::string_view url);

    // Ends the login: revokes both tokens at the provider (skipped when the
    // machine is offline), forgets them in memory and in the secure store,
    // moves to [initialized, loggedOut], tells the delegate and stops the
    // token checks. Blocks until the revocation is done. When nobody is
    // signed in, only tells the delegate the unchanged state.
    void requestLogout();

    // Asks the provider to revoke the access token, then the refresh token;
    // changes nothing here. Does nothing without a token or network.
    void revokeToken();

    // Logs out when signed in, then forgets the delegate and the client
    // registration; returns [uninitialized]. initialize() starts over.
    VIROState clean();

    // A new HTTPS session whose requests carry "Authorization: Bearer" with
    // the current access token. An access token that expired more than 5
    // seconds ago is refreshed first (callers arriving during a refresh wait
    // for it and share its outcome). Throws the no-token error (code 1, key
    // "1F6487D6DBA6") without a usable token, or the refresh error.
    URLSession createSession();

    // createSession(), or a plain session without the header when it throws.
    URLSession session();

    // A Tavrel API client on a new createSession() session; none when no
    // session can be made.
    std::optional<TavrelAPI> tavrelAPI();

    // The current login: signed in or not, the access token's expiry, the
    // granted scope and the checked claims of the ID token. The access token
    // itself only with `withAccessToken`.
    LoginInfo loginInfo(bool withAccessToken = false) const;

    // --- framework-internal (used by the token handler and the tests) ----

    VIROState currentState() const;
    // Every assignment is stored in the secure store at once.
    void setCurrentState(VIROState state);
    std::optional<bool> waitingForAccessToken() const;
    void setWaitingForAccessToken(std::optional<bool> waiting);
    std::shared_ptr<const Token> token() const;
    void setToken(std::shared_ptr<const Token> token);
    std::shared_ptr<BrowserViewController> safariViewController() const;
    void setSafariViewController(std::shared_ptr<BrowserViewController> browser);
    std::optional<std::string> oAuthState() const;
    // Counts state assignments; adoptStoredStateIfUnchanged assigns a state
    // read from the store only when no assignment happened since `version`
    // was read, and says whether it did. The store holds that state already,
    // so it is not written back.
    std::uint64_t stateVersion() const;
    bool adoptStoredStateIfUnchanged(std::uint64_t version, VIROState stored);
    // True while the stored login could not be read (store locked or not
    // answering); restoreStoredLogin() tries again and tells the delegate.
    bool storedLoginUnknown() const;
    void restoreStoredLogin();
    // A write the store refused leaves it behind this process; the next
    // became-active check writes the login again instead of reading it.
    void storeWriteFailed();
    bool storeBehind() const;
    void writeLoginToStore();
    // A refresh or a logout for a token check: nothing happens unless `seen`
    // is still the controller's token.
    void refreshIfCurrent(const std::shared_ptr<const Token>& seen);
    void logoutIfCurrent(const std::shared_ptr<const Token>& seen);

    void setEndpoint(bool use_Sandbox);
    void requestAuthorization();
    void saveStateTemporary(const std::string& from);
    void callLorimo(const std::string& urlString);
    void callSafariViewController(const std::string& urlString);
    std::shared_ptr<ViewController> getTopViewController() const;
    ParamMap getParams(std::string_view url) const;
    void requestToken(const ParamMap& params);
    void setAuthError(const std::string& underlyingErrorKey);

    // Renews the tokens with the refresh token and stores them; blocks. A
    // refresh already running is joined instead of sending another. Throws
    // the refresh error (after telling the delegate and moving to
    // [initialized, loggedOut]) when the provider gives no new access token.
    void refreshAccessToken();
    void setRefreshTokenError();
    Error getInvalidRefreshTokenError() const;

private:
    struct Properties;

    struct RefreshOutcome;

    void report(const std::optional<Error>& error);
    // Runs `change` under the controller's lock as one step with every other
    // state change, then stores the state it left, unless that state is the
    // one just read from the store. `change` returns false to leave
    // everything as it was (nothing is stored then).
    enum class StateSource { assigned, readFromStore };
    bool changeState(const std::function<bool(Properties&)>& change, StateSource source = StateSource::assigned);
    bool stateCheckPasses(const ParamMap& params) const;
    // Opens the authorization request where this desktop can show it; false
    // when nothing can.
    bool handOver(const std::string& url);
    // The HTTPS authorization request in the default browser.
    void callBrowser(const std::string& url);
    // A request that reached the loopback listener of `attempt`: true (and
    // handed to handleURL on the main queue) when it is that attempt's answer.
    bool takeLoopbackAnswer(std::uint64_t attempt, const std::string& url);
    // Ends the attempt (only `attempt` when given) that still waits for its
    // answer and reports `error`; false when none was waiting.
    bool abandonLogin(std::optional<std::uint64_t> attempt, const Error& error);
    // Closes what the attempt waited with, once its answer has been taken.
    void releaseAttempt();
    // The redirect URI an answer must carry: the attempt's, else the configured one.
    std::optional<std::string> answerRedirectURI() const;
    bool takeWaitingFlag();
    // Reads the stored token and state and takes them over; the store's
    // refusal when it does not answer.
    std::optional<Error> restoreLogin();
    // Refreshes unless the token has changed since the caller saw `seen`
    // (someone else refreshed meanwhile); joins a refresh in flight.
    void refreshUnlessReplaced(const std::shared_ptr<const Token>& seen);
    RefreshOutcome performRefresh(const std::shared_ptr<const Token>& current);
    // Ends the token checks, unless the store still has to be brought up to
    // date by one.
    void stopChecksUnlessStoreBehind();
    // The logout; with `seen`, only while that is still the token.
    void logout(const std::shared_ptr<const Token>* seen);
    // Sends both revocations for `token`; the error when they could not be sent.
    std::optional<Error> revoke(const Token& token);
    std::optional<Error> revoke(const Token& token, const std::string& credential, bool production);

    std::unique_ptr<Properties> p_;
};

// The shared controller; the same object as VIROapi::sharedInstance().
VIRO_EXPORT VIROapi& VIRO();

}  // namespace viro
