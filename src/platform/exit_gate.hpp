// Lets the process exit while the library's background work (a start-up
// check reading the secure store, a write at a became-active check) still
// runs: at exit, store work still running is given a moment to end, and no
// new store work starts. Without this the host's exit tears down what that
// work uses (the crypto library's state, the bus connection) underneath it.
#pragma once

namespace viro::platform {

class ExitGate {
public:
    // Installs the exit handler, once; from then on exit waits for the work
    // in flight (a bounded time). Called when the library is set up, after
    // what it uses has been, so that the handler runs before their clean-up.
    static void arm();

    // Held for one piece of store work; tests false once the process exits,
    // when the work must not start.
    class Pass {
    public:
        Pass();
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return admitted_; }

    private:
        bool admitted_;
    };
};

}  // namespace viro::platform
