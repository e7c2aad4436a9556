// The opener example of the README, compiled as it is printed there and run
// on a desktop without a display: the host hears at once that nothing opened
// the sign-in, and gets its address. The README's block is checked to be the
// one between the markers (readme_snippet.sh).
//
// Prints the outcome on standard output; exit status 0 when it is the one a
// headless desktop must give.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

namespace {

void installOpener() {
    // [readme-opener]
    struct MyOpener : viro::URLHandler {
        // GIO opens the desktop's default browser (through the desktop portal
        // inside a sandbox) and says whether it could.
        void openURL(const std::string& url, std::function<void(bool)> opened) override {
            GError* error = nullptr;
            const bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
            g_clear_error(&error);
            if (opened) opened(ok);
        }
        void open(const std::string& url) override { openURL(url, nullptr); }
        // Web pages only: true for every URL would hand the login to the
        // sign-in app's scheme, which this opener cannot open.
        bool canOpen(const std::string& url) override {
            return url.starts_with("https://") || url.starts_with("http://");
        }
    };
    viro::url_handling::setHandler(std::make_shared<MyOpener>());
    // [readme-opener-end]
}

struct Outcome : viro::VIROapiDelegate {
    void viroAuthStateChanged(viro::VIROState, const std::optional<viro::Error>& error) override {
        std::lock_guard lock(mutex);
        if (error && !key) key = error->underlyingErrorKey().value_or("");
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> key;
};

}  // namespace

int main() {
    viro::settings::set(viro::Setting::SecureStore, "memory");
    auto outcome = std::make_shared<Outcome>();
    viro::VIRO().setAuthDelegate(outcome);
    viro::VIRO().initialize("viro-example", "", "openid", "http://127.0.0.1/cb", false);
    installOpener();
    viro::VIRO().requestLogin();
    std::optional<std::string> key;
    {
        std::unique_lock lock(outcome->mutex);
        outcome->changed.wait_for(lock, std::chrono::seconds(15), [&] { return outcome->key.has_value(); });
        key = outcome->key;
    }
    const auto address = viro::VIRO().signInAddress();
    std::cout << "error: " << key.value_or("none") << "\naddress: " << (address ? "https" : "none") << "\n";
    viro::VIRO().cancelLogin();
    viro::VIRO().setAuthDelegate(nullptr);
    return key == "A7D2E94C1B60" && address && address->starts_with("https://") ? 0 : 1;
}
