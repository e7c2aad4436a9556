// What hosts call: each operation forwards to the one controller.
#include <viro/viro_api.hpp>

#include "framework/controller.hpp"

namespace viro {

VIROapiDelegate::~VIROapiDelegate() = default;
VIROSessionDelegate::~VIROSessionDelegate() = default;
// The default does nothing with the four values.
void VIROSessionDelegate::viroSession(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}

// The local static is initialised once, even when several threads make the first call together,
// and the reference stays valid until the process ends.
VIROapi& VIROapi::sharedInstance() {
    // Never destroyed: background work and the token checks may still reach
    // the controller while the process exits.
    static VIROapi* const instance = new VIROapi();
    return *instance;
}

VIROapi& VIRO() { return VIROapi::sharedInstance(); }

VIROapi::VIROapi() = default;
VIROapi::~VIROapi() = default;

namespace {
// Looked up at each call, so the operations below use no state of the VIROapi object they are
// called on.
Controller& the() { return Controller::shared(); }
}  // namespace

std::shared_ptr<VIROapiDelegate> VIROapi::authDelegate() const { return the().authDelegate(); }
void VIROapi::setAuthDelegate(std::shared_ptr<VIROapiDelegate> delegate) { the().setAuthDelegate(std::move(delegate)); }
std::shared_ptr<VIROSessionDelegate> VIROapi::sessionDelegate() const { return the().sessionDelegate(); }
void VIROapi::setSessionDelegate(std::shared_ptr<VIROSessionDelegate> delegate) {
    the().setSessionDelegate(std::move(delegate));
}
std::optional<std::string> VIROapi::versionString() const { return the().versionString(); }
// The texts are passed on as views without a copy, so the caller must keep them alive until the
// call returns.
VIROState VIROapi::initialize(std::string_view client_id, std::string_view client_secret, std::string_view scope,
                              std::string_view redirect_URI, bool use_Sandbox) {
    return the().initialize(client_id, client_secret, scope, redirect_URI, use_Sandbox);
}
VIROState VIROapi::getState() const { return the().getState(); }
void VIROapi::requestLogin() { the().requestLogin(); }
bool VIROapi::isLorimoAvailable() const { return the().isLorimoAvailable(); }
bool VIROapi::cancelLogin() { return the().cancelLogin(); }
bool VIROapi::handleURL(std::string_view url) { return the().handleURL(url); }
// While the controller's loggingOut flag is set, a refresh throws instead of sending a request.
void VIROapi::requestLogout() { the().requestLogout(); }
void VIROapi::revokeToken() { the().revokeToken(); }
// If this ends the login while a refresh request is running, the refresh finds its token replaced
// and revokes the new tokens instead of keeping them.
VIROState VIROapi::clean() { return the().clean(); }
URLSession VIROapi::createSession() { return the().createSession(); }
// May block while a refresh is in flight. Waiters are woken before the delegate hears of the
// outcome, so a delegate may wait for a thread blocked here.
URLSession VIROapi::session() { return the().session(); }
std::optional<TavrelAPI> VIROapi::tavrelAPI() { return the().tavrelAPI(); }
LoginInfo VIROapi::loginInfo(bool withAccessToken) const { return the().loginInfo(withAccessToken); }
std::optional<std::string> VIROapi::signInAddress() const { return the().signInAddress(); }

}  // namespace viro
