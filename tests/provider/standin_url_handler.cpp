#include "provider/standin_url_handler.hpp"

#include <stdexcept>

namespace viro::test {

StandInURLHandler::StandInURLHandler(SignInAppStandIn& app, Deliver deliver, bool appInstalled)
    : app_(app), deliver_(std::move(deliver)), appInstalled_(appInstalled), browserInstalled_(appInstalled) {}

void StandInURLHandler::setInstalled(bool signInApp, bool browser) {
    std::lock_guard lock(mutex_);
    appInstalled_ = signInApp;
    browserInstalled_ = browser;
}

void StandInURLHandler::open(const std::string& url) {
    std::string redirect;
    try {
        redirect = app_.signIn(url);
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        failures_.emplace_back(e.what());
        return;
    }
    // Called outside the try block and without the mutex: an exception from the callback reaches
    // the caller instead of failures_, and the callback may use this handler again.
    deliver_(redirect);
}

bool StandInURLHandler::canOpen(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (url.rfind("ORVEKLorimo:", 0) == 0) return appInstalled_;
    return browserInstalled_ && url.rfind("https:", 0) == 0;
}

std::vector<std::string> StandInURLHandler::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace viro::test
