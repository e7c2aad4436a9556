// How libviro hands URLs to the desktop: the sign-in request goes to the
// provider's sign-in app (or a browser) through the desktop's URL handling.
//
// By default the library uses DesktopURLHandler (xdg-open and xdg-mime). A
// host app can install its own handler, for example one that asks its
// toolkit (GTK's gtk_show_uri, Qt's QDesktopServices) to open the URL.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <viro/export.h>

namespace viro {

class VIRO_EXPORT URLHandler {
public:
    virtual ~URLHandler();

    // Opens `url` outside the host app. The library calls it on the main
    // queue and expects no outcome: a URL nobody handles is simply not opened.
    virtual void open(const std::string& url) = 0;

    // True when the desktop has an application registered for the scheme of
    // `url`.
    virtual bool canOpen(const std::string& url) = 0;

    // Opens `url` and tells `opened` whether it was: true once the desktop
    // (or the toolkit) took it, false when it could not (no display, no
    // application, a launcher that failed). `opened` is called exactly once,
    // on any thread, at once or later (a handler may wait for an
    // asynchronous launch; the library bounds nothing here, so keep it to
    // seconds). The library calls this on the main queue, never holding a
    // lock. The default calls open(url) and reports true, so handlers written
    // before it keep compiling and behave as they did.
    virtual void openURL(const std::string& url, std::function<void(bool opened)> opened);
};

// The desktop's own handling: open() runs `xdg-open URL` with the URL as its
// single argument (never through a shell) and returns without waiting for it;
// openURL() runs the same and reports xdg-open's exit status (0: opened),
// waiting at most a few seconds for it on a thread of its own: xdg-open
// without a display exits with 3 at once, while one that is still running
// after that bound has started a browser that keeps it waiting, which counts
// as opened;
// canOpen() asks `xdg-mime query default x-scheme-handler/<scheme>` (bounded
// to a few seconds); web URLs can also be opened when $BROWSER names a
// browser, which xdg-open falls back to. Texts that are not absolute URLs, or that start with
// "-", are never passed on.
class VIRO_EXPORT DesktopURLHandler : public URLHandler {
public:
    void open(const std::string& url) override;
    bool canOpen(const std::string& url) override;
    void openURL(const std::string& url, std::function<void(bool opened)> opened) override;
};

namespace url_handling {

// Replaces the handler; nullptr returns to DesktopURLHandler. Thread-safe.
VIRO_EXPORT void setHandler(std::shared_ptr<URLHandler> handler);

// The handler in force.
VIRO_EXPORT std::shared_ptr<URLHandler> handler();

}  // namespace url_handling
}  // namespace viro
