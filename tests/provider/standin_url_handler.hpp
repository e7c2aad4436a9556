// The desktop's URL handling as it looks with the sign-in app stand-in
// installed: every URL the library opens goes to the stand-in, and the
// redirect it comes back with is delivered to the app (normally
// VIROapi::handleURL) on the thread the library opened it on, its main queue,
// as a desktop would deliver it to the app's URL callback.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <viro/url_handler.hpp>

#include "provider/signin_app_standin.hpp"

namespace viro::test {

class StandInURLHandler : public URLHandler {
public:
    using Deliver = std::function<void(const std::string& redirect)>;

    StandInURLHandler(SignInAppStandIn& app, Deliver deliver, bool appInstalled = true);

    void open(const std::string& url) override;
    bool canOpen(const std::string& url) override;

    // What the desktop has installed: the sign-in app (its scheme) and a web
    // browser (https). Both by default.
    void setInstalled(bool signInApp, bool browser);

    // Sign-in failures of the stand-in (it has nobody to tell but the test).
    std::vector<std::string> failures() const;

private:
    SignInAppStandIn& app_;
    Deliver deliver_;
    bool appInstalled_;
    bool browserInstalled_;
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
};

}  // namespace viro::test
