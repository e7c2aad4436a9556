/*
 * Coordinates processes through two files per group in one folder: a lock file held with flock,
 * and a notice file whose rewriting wakes inotify watchers. Taking the lock first claims the
 * group's slot within this process, then polls for the file lock under the same deadline; the last
 * hold to end gives back both. An announcement leaves the writer's process id in the notice file,
 * which the watcher's thread reads to skip its own. Processes meet only if they arrive at the same
 * folder and group name.
 */
#include "platform/shared_login.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <viro/settings.hpp>

#include "platform/backend_choice.hpp"
#include "platform/posix_file.hpp"
#include "platform/thread_name.hpp"

namespace viro::platform {
namespace {

namespace fs = std::filesystem;

fs::path coordinationFolder() {
    // A relative path is ignored, as it would lead processes with different working directories to
    // different folders.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return fs::path(runtime) / "viro";
    fs::path store = settings::get(Setting::FileStoreDir);
    if (store.empty()) store = defaultFileStoreFolder();
    // Beside the store's folder, not in it: the store counts what its
    // folder holds.
    return store.lexically_normal().parent_path() / "locks";
}

// The folder, made private when missing; nothing when it is not ours alone.
std::optional<FileDescriptor> openFolder(const fs::path& folder) {
    try {
        return openStoreFolder(folder, true);
    } catch (...) {
        return std::nullopt;
    }
}

// A group name comes from settings or the client id: only its digest names
// a file.
std::string baseName(const std::string& group) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(group.data(), group.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "login-";
    // Sixteen digest bytes become 32 hex digits, a byte 0xA7 giving "a7", so a name has 38
    // characters before its suffix. An empty name means the digest failed, and callers test for
    // that.
    for (unsigned int i = 0; i < 16 && i < size; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 15];
    }
    return name;
}

}  // namespace

// One per group and process: who in this process holds the lock, and the
// descriptor that holds it against other processes.
struct SharedLoginLock::Hold::Slot {
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    // Counts the owner's live holds; 0 means the slot is free. fd stays -1 while no file lock is
    // held, also for a hold within this process only.
    int depth = 0;
    int fd = -1;
};

namespace {

SharedLoginLock::Hold::Slot* slotFor(const std::string& group) {
    // Never destroyed: a hold may end while the process exits.
    static auto* const guard = new std::mutex;
    static auto* const slots = new std::map<std::string, std::unique_ptr<SharedLoginLock::Hold::Slot>>;
    std::lock_guard lock(*guard);
    // Slots are never erased, so the returned pointer stays valid after the guard is released.
    auto& slot = (*slots)[group];
    if (!slot) slot = std::make_unique<SharedLoginLock::Hold::Slot>();
    return slot.get();
}

// Takes the file lock by polling, so that the wait has a bound (a blocking
// flock has none).
int lockFile(const std::string& group, std::chrono::steady_clock::time_point deadline) {
    const auto name = baseName(group);
    if (name.empty()) return -1;
    auto folder = openFolder(coordinationFolder());
    if (!folder) return -1;
    // The file is left in place after use: if it were deleted, two processes could each lock a
    // different file of the same name.
    const int fd = ::openat(folder->get(), (name + ".lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return -1;
    auto pause = std::chrono::milliseconds(1);
    // The lock is tried before the clock is read, so a wait of 0 still gets one attempt. Errors
    // other than "held elsewhere" or an interruption end the wait at once.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return -1;
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16 and then 20 ms, so giving up can come slightly after the
        // deadline.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return fd;
}

}  // namespace

std::optional<SharedLoginLock::Hold> SharedLoginLock::take(const std::string& group, std::chrono::milliseconds wait,
                                                           bool acrossProcesses) {
    // One deadline covers both stages: of 500 ms, 200 spent waiting for another thread leave 300
    // for the file lock.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pass = std::make_unique<ExitGate::Pass>();
    if (!*pass) return std::nullopt;
    Hold::Slot* slot = slotFor(group);
    const auto me = std::this_thread::get_id();
    {
        std::unique_lock lock(slot->mutex);
        // A nested take only counts up and shares what the outer hold has. Opening and locking the
        // file again would conflict with this process's own first descriptor.
        if (slot->depth > 0 && slot->owner == me) {
            ++slot->depth;
            return Hold(slot, std::move(pass));
        }
        if (!slot->released.wait_until(lock, deadline, [&] { return slot->depth == 0; })) return std::nullopt;
        // Claimed for this thread while the file lock is awaited, without
        // the mutex: the process's other threads wait on `released`.
        slot->owner = me;
        slot->depth = 1;
    }
    if (!acrossProcesses) return Hold(slot, std::move(pass));
    const int fd = lockFile(group, deadline);
    std::lock_guard lock(slot->mutex);
    if (fd < 0) {
        // Undoes the claim made above. Setting 0 is enough, since only this thread could have
        // nested and it was busy waiting for the file.
        slot->depth = 0;
        slot->owner = {};
        slot->released.notify_all();
        return std::nullopt;
    }
    slot->fd = fd;
    return Hold(slot, std::move(pass));
}

// take() moves a temporary Hold into its result while the slot's mutex may still be locked.
// Emptying the source lets the temporary's destructor return before it touches the mutex or the
// count.
SharedLoginLock::Hold::Hold(Hold&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), pass_(std::move(other.pass_)) {}

SharedLoginLock::Hold::~Hold() {
    if (slot_ == nullptr) return;
    std::lock_guard lock(slot_->mutex);
    // An inner hold that ends leaves the file lock with the remaining ones. pass_ is destroyed
    // after this body, so the lock is released before the pass.
    if (--slot_->depth > 0) return;
    // Closing the descriptor drops the file lock.
    if (slot_->fd >= 0) ::close(slot_->fd);
    slot_->fd = -1;
    slot_->owner = {};
    slot_->released.notify_all();
}

void announceLoginChange(const std::string& group) {
    const ExitGate::Pass pass;
    if (!pass) return;
    const auto name = baseName(group);
    auto folder = name.empty() ? std::nullopt : openFolder(coordinationFolder());
    if (!folder) return;
    // Truncated so that a shorter id is not followed by old digits: 99 written over 12345 would
    // read 99345.
    const int fd = ::openat(folder->get(), (name + ".changed").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return;
    // The writer's process id, so that it can pass over its own notice.
    const std::string pid = std::to_string(::getpid());
    [[maybe_unused]] const auto written = ::write(fd, pid.data(), pid.size());
    ::close(fd);  // the close is what the watchers see
}

struct LoginChangeWatcher::Impl {
    std::string noticeName;
    fs::path folder;
    std::function<void()> changed;
    int inotify = -1;
    int stop = -1;
    std::thread thread;

    // The descriptors are closed only after the join, because the thread polls them until then.
    // The watcher must not be destroyed from within `changed`, as the thread would then join
    // itself.
    ~Impl() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stop, &one, sizeof one);
            thread.join();
        }
        if (inotify >= 0) ::close(inotify);
        if (stop >= 0) ::close(stop);
    }

    bool fromAnotherProcess() const {
        auto dir = openFolder(folder);
        if (!dir) return false;
        const int fd = ::openat(dir->get(), noticeName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0) return false;
        char text[32] = {};
        const auto n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        return n > 0 && std::string(text, static_cast<std::size_t>(n)) != std::to_string(::getpid());
    }

    void run() {
        nameCurrentThread("viro-notice");
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{stop, POLLIN, 0}, {inotify, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the notices, so stopping wins over events still queued.
            if (fds[0].revents != 0) return;
            const auto n = ::read(inotify, buffer, sizeof buffer);
            if (n <= 0) continue;
            bool ours = false;
            for (long at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The watch covers the whole folder, and closing a lock file opened for writing
                // raises the same event, so the name has to be compared.
                if (event->len > 0 && noticeName == event->name) ours = true;
                // Events vary in length: a notice name of 46 characters is padded to 48 bytes and
                // follows a 16-byte header, so the next event starts 64 bytes on.
                at += static_cast<long>(sizeof(inotify_event) + event->len);
            }
            // Several notices found in one read lead to a single call.
            if (ours && fromAnotherProcess()) changed();
        }
    }
};

LoginChangeWatcher::LoginChangeWatcher(const std::string& group, std::function<void()> changed)
    : impl_(std::make_unique<Impl>()) {
    const auto name = baseName(group);
    if (name.empty()) return;
    impl_->noticeName = name + ".changed";
    impl_->folder = coordinationFolder();
    impl_->changed = std::move(changed);
    if (!openFolder(impl_->folder)) return;
    impl_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    impl_->stop = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->inotify < 0 || impl_->stop < 0) return;
    // Watches the folder rather than the file, which need not exist yet.
    if (::inotify_add_watch(impl_->inotify, impl_->folder.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR) < 0) return;
    // Started last, so each early return above leaves no thread and watching() reports false.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LoginChangeWatcher::~LoginChangeWatcher() = default;

bool LoginChangeWatcher::watching() const { return impl_->thread.joinable(); }

}  // namespace viro::platform
