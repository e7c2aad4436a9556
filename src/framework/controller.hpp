// The sign-in controller behind the public VIROapi: its stored properties and
// every operation, also those only the framework and its tests use (state and
// token assignment, the steps of a login, the store bookkeeping). Hosts reach
// it only through VIROapi, which forwards the operations meant for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <viro/error.hpp>
#include <viro/in_app_browser.hpp>
#include <viro/login_info.hpp>
#include <viro/secure_store_error.hpp>
#include <viro/tavrel_api.hpp>
#include <viro/url_session.hpp>
#include <viro/viro_api.hpp>
#include <viro/viro_state.hpp>

#include "framework/url_query.hpp"

namespace viro {
namespace platform {
enum class AnswerOutcome;
class LoopbackListener;
}  // namespace platform

class Token;

class Controller {
public:
    // The one controller, created on first use and never destroyed:
    // background work and the token checks may still reach it while the
    // process exits.
    static Controller& shared();

    Controller();
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // --- what VIROapi forwards to hosts; documented in viro/viro_api.hpp ---

    std::shared_ptr<VIROapiDelegate> authDelegate() const;
    void setAuthDelegate(std::shared_ptr<VIROapiDelegate> delegate);
    std::shared_ptr<VIROSessionDelegate> sessionDelegate() const;
    void setSessionDelegate(std::shared_ptr<VIROSessionDelegate> delegate);
    std::optional<std::string> versionString() const;
    VIROState initialize(std::string_view client_id, std::string_view client_secret, std::string_view scope,
                         std::string_view redirect_URI, bool use_Sandbox);
    VIROState getState() const;
    void requestLogin();
    bool isLorimoAvailable() const;
    bool cancelLogin();
    bool handleURL(std::string_view url);
    void requestLogout();
    void revokeToken();
    VIROState clean();
    URLSession createSession();
    URLSession session();
    std::optional<TavrelAPI> tavrelAPI();
    LoginInfo loginInfo(bool withAccessToken = false) const;

    // The address the user should open to sign in while a login waits for
    // its answer (what the dispatch handed to the opener); none otherwise.
    std::optional<std::string> signInAddress() const;

    // --- framework-internal (the token handler, the redirect handling, tests) ---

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
    // Takes over the stored login, state and token as one pair, when another
    // process of the app changed it (a became-active check, a notice); the
    // delegate hears of a changed state.
    void adoptStoredLogin();
    // True while the stored login could not be read (store locked or not
    // answering); restoreStoredLogin() tries again and tells the delegate.
    bool storedLoginUnknown() const;
    void restoreStoredLogin();
    // A write the store refused leaves it behind this process; the next
    // became-active check writes the login again instead of reading it.
    void storeWriteFailed(const SecureStoreError& failure);
    bool storeBehind() const;
    // Counts refused writes; storeFailureSince(count) is the write error to
    // report when one was refused since storeFailureCount() gave `count`.
    std::uint64_t storeFailureCount() const;
    std::optional<Error> storeFailureSince(std::uint64_t count) const;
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
    // How long a closed loopback listener still tells a browser that comes
    // back late what became of its sign-in (2 minutes); tests shorten it.
    void setLateAnswerWindow(std::chrono::milliseconds window);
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
    // `storeFirst`, when given, writes what belongs with the new state before
    // it (the token of a new login); when it fails, the state is not stored
    // either, so the store keeps a pair that belongs together.
    bool changeState(const std::function<bool(Properties&)>& change, StateSource source = StateSource::assigned,
                     const std::function<bool()>& storeFirst = {});
    bool stateCheckPasses(const ParamMap& params) const;
    // Opens the authorization request where this desktop can show it; false
    // when nothing can.
    // `viaStart` turns the URL a browser is to open into the address it is
    // actually given (a loopback listener's one-time start address).
    using ViaStart = std::function<std::string(const std::string&)>;
    bool handOver(const std::string& url, const ViaStart& viaStart);
    // The HTTPS authorization request in the default browser.
    void callBrowser(const std::string& url, const ViaStart& viaStart);
    // Remembers `address` as the attempt's sign-in address and has the
    // opener open it (through `viaStart` when given); an opener that reports
    // failure ends in openerFailed.
    void openSignIn(const std::string& address, const ViaStart& viaStart = {});
    // The opener of `attempt` could not open the sign-in: the delegate hears
    // so at once; the attempt keeps waiting for an answer pasted by hand.
    void openerFailed(std::uint64_t attempt);
    // A request that reached the loopback listener of `attempt`: when it is
    // that attempt's answer, it is checked and its code exchanged here, on
    // the listener's thread, and the outcome goes on the browser's page.
    platform::AnswerOutcome takeLoopbackAnswer(std::uint64_t attempt, const std::string& url);
    platform::AnswerOutcome completeLoopbackAnswer(const ParamMap& params);
    // The code exchange; what the browser is told about it.
    platform::AnswerOutcome exchangeCode(const ParamMap& params);
    // Ends the attempt (only `attempt` when given) that still waits for its
    // answer and reports `error`; false when none was waiting. `reason` is
    // what a browser coming back late is told.
    bool abandonLogin(std::optional<std::uint64_t> attempt, const Error& error, platform::AnswerOutcome reason);
    // Keeps an ended attempt's listener up for the late-answer window, so
    // that its browser learns what became of the sign-in.
    void lingerListener(std::unique_ptr<platform::LoopbackListener> listener);
    // Closes what the attempt waited with, once its answer has been taken.
    void releaseAttempt();
    // Ends a waiting attempt without a report: its answer is refused from
    // now on (a logout or clean() came first).
    void dropWaitingAttempt();
    // A login attempt failed: reports `error`. Only the attempt ends; a
    // login in place stays, and a controller cleaned meanwhile stays
    // uninitialized. Otherwise the state becomes [initialized, loggedOut].
    void endAttempt(const std::optional<Error>& error);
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
    // What another process of the app did with the login since `current`
    // was stored: renewed it (taken over here) or ended it; none when the
    // stored token is still `current` and the request is to be sent.
    std::optional<RefreshOutcome> otherProcessesOutcome(const std::shared_ptr<const Token>& current);
    // Ends the token checks, unless someone is signed in or the store still
    // has to be brought up to date by one.
    void stopChecksUnlessNeeded();
    // The logout; with `seen`, only while that is still the token.
    void logout(const std::shared_ptr<const Token>* seen);
    // Sends both revocations for `token`; the error when they could not be sent.
    std::optional<Error> revoke(const Token& token);
    std::optional<Error> revoke(const Token& token, const std::string& credential, bool production);

    // The stored state and token, read as one pair; the caller holds the
    // app's login lock. None in `state` when no state is stored.
    struct StoredLogin {
        std::optional<VIROState> state;
        std::shared_ptr<const Token> token;
        std::optional<SecureStoreError> failure;  // the store did not answer
    };
    StoredLogin readStoredLogin();
    // Learns of the app's other processes' changes while initialized.
    void watchOtherProcesses();
    void stopWatchingOtherProcesses();

    std::unique_ptr<Properties> p_;
};

}  // namespace viro
