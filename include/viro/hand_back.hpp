// Hand-back of a redirect URL from a new process of an app to its running
// instance.
//
// With a custom URL scheme the desktop starts a new process of the app with
// the redirect URL (the .desktop file's "Exec=app %u"), but the login's state
// and verifier live in the instance that called requestLogin(). The running
// instance listens; the new process forwards its URL and exits:
//
//   // running instance, before requestLogin():
//   viro::hand_back::Receiver receiver("org.example.App", [](const std::string& url) {
//       viro::VIRO().handleURL(url);
//   });
//
//   // main() of every process, first thing:
//   if (argc == 2 && viro::hand_back::forward("org.example.App", argv[1])) return 0;
//
// The two meet at a Unix socket named after the app's id in a folder of mode
// 0700 under $XDG_RUNTIME_DIR ("viro-hand-back/<id>"). The receiver takes
// URLs only from processes of the same user (checked on the connection with
// SO_PEERCRED), reads each within a bounded size and time, and calls its
// callback on the library's main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <viro/export.h>

namespace viro::hand_back {

// Thrown when the receiver cannot listen: no usable $XDG_RUNTIME_DIR, an id
// that is not a reverse-DNS name, or another instance of the app listening.
class VIRO_EXPORT HandBackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~HandBackError() override;
};

class VIRO_EXPORT Receiver {
public:
    // Listens for URLs forwarded to `appId`; `onURL` runs on the main queue.
    // Throws HandBackError.
    Receiver(std::string_view appId, std::function<void(const std::string& url)> onURL);
    // Stops listening and removes the socket; waits for the listening thread.
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    const std::string& socketPath() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Forwards `url` to the running instance of `appId`. True when it took the
// URL; false when no instance listens, it belongs to another user or it does
// not answer within `timeout`.
VIRO_EXPORT bool forward(std::string_view appId, std::string_view url,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Where the socket of `appId` lives; empty when $XDG_RUNTIME_DIR is not set
// or `appId` is not a reverse-DNS name.
VIRO_EXPORT std::string socketPath(std::string_view appId);

}  // namespace viro::hand_back
