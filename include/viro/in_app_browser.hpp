// The in-app browser mode: instead of handing the sign-in to the provider's
// sign-in app, the library shows the sign-in pages in a browser view inside
// the host app (for example a GTK WebKit view or a Qt WebEngine view).
//
// A host that wants this mode installs an adapter for its toolkit: a
// WindowSystem that lists the app's windows and makes browser views, with
// Window and ViewController wrappers over the toolkit's own objects. The
// library calls the adapter on the main queue only. The host still passes the
// redirect it receives to VIROapi::handleURL, which dismisses the browser view.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <viro/export.h>

namespace viro {

// How a view controller is shown over another one.
enum class ModalPresentationStyle {
    FullScreen = 0,
    PageSheet = 1,
    FormSheet = 2,
    CurrentContext = 3,
    Custom = 4,
    OverFullScreen = 5,
    OverCurrentContext = 6,
    Popover = 7,
};

// Something that fills a window or is presented over another view controller.
class VIRO_EXPORT ViewController {
public:
    virtual ~ViewController();
    // The view controller this one currently presents, if any.
    virtual std::shared_ptr<ViewController> presentedViewController() const = 0;
    // Shows `controller` over this one; `completion` may be empty.
    virtual void present(std::shared_ptr<ViewController> controller, bool animated,
                         std::function<void()> completion) = 0;
    // Removes this view controller from the screen; `completion` may be empty.
    // Must be harmless when it is no longer shown.
    virtual void dismiss(bool animated, std::function<void()> completion) = 0;
};

// A browser view showing one URL.
class VIRO_EXPORT BrowserViewController : public ViewController {
public:
    virtual void setModalPresentationStyle(ModalPresentationStyle style) = 0;
};

// The level of ordinary app windows; alerts and overlays sit above it.
inline constexpr double kNormalWindowLevel = 0.0;

class VIRO_EXPORT Window {
public:
    virtual ~Window();
    virtual double windowLevel() const = 0;
    virtual std::shared_ptr<ViewController> rootViewController() const = 0;
    // A short description of the window, used to skip helper windows.
    virtual std::string description() const = 0;
};

class VIRO_EXPORT WindowSystem {
public:
    virtual ~WindowSystem();
    // The window that has the keyboard focus, if any.
    virtual std::shared_ptr<Window> keyWindow() const = 0;
    // All windows of the app, back to front.
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
    // A new browser view for `url`, not yet shown.
    virtual std::shared_ptr<BrowserViewController> makeBrowser(const std::string& url) = 0;
};

namespace in_app_browser {

// Installs the host's adapter (nullptr removes it). Thread-safe.
VIRO_EXPORT void setWindowSystem(std::shared_ptr<WindowSystem> windowSystem);
VIRO_EXPORT std::shared_ptr<WindowSystem> windowSystem();

// Chooses the in-app browser (true) or the sign-in app (false, the default)
// for the next sign-in. The browser mode needs an installed WindowSystem.
VIRO_EXPORT void setEnabled(bool enabled);
VIRO_EXPORT bool enabled();

}  // namespace in_app_browser
}  // namespace viro
