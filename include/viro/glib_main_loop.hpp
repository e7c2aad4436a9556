// The library's main queue on a GLib main loop, for GTK and GApplication
// hosts.
//
// The one public header of libviro that includes <glib.h>. It is meant for
// hosts that already run GLib, is header-only and is never compiled into the
// library, so the library neither links GLib for it nor passes GLib types
// through its interface. Compile the host with GLib's flags, e.g.
// $(pkg-config --cflags --libs glib-2.0).
//
//   int main(int argc, char** argv) {
//       GtkApplication* app = gtk_application_new("org.example.App", G_APPLICATION_DEFAULT_FLAGS);
//       viro::executors::setGlibMain();        // the main thread's context
//       ...
//       int status = g_application_run(G_APPLICATION(app), argc, argv);
//       viro::executors::setMain(nullptr);     // back to the library's own loop
//   }
//
// Every task the library posts to the main queue (opening the sign-in URL, a
// handed-back redirect URL, the in-app browser) then runs on the thread that
// iterates the context, one after another in the order posted, between the
// host's own events. A post from another thread wakes the loop.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <viro/executor.hpp>

namespace viro {

// Posts tasks to a GMainContext, of which it holds a reference.
//
// Tasks run at G_PRIORITY_DEFAULT, on the thread that owns the context at
// the time (the one in g_main_loop_run or g_application_run), and only while
// it is iterated: before the loop runs they wait. A task must not throw; one
// that does ends the process, as it would on a std::thread.
//
// The executor may be destroyed (or replaced with executors::setMain) at any
// time: tasks it accepted still run when the context is next iterated. Tasks
// still waiting when the context itself is finally released are dropped.
class GlibMainContextExecutor final : public Executor {
public:
    // nullptr means the calling thread's default context (the global default
    // unless the thread pushed one with g_main_context_push_thread_default).
    explicit GlibMainContextExecutor(GMainContext* context = nullptr)
        : context_(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()),
          queue_(std::make_shared<Queue>()) {}

    GlibMainContextExecutor(const GlibMainContextExecutor&) = delete;
    GlibMainContextExecutor& operator=(const GlibMainContextExecutor&) = delete;

    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(queue_->mutex);
            queue_->tasks.push_back(std::move(task));
            // One source drains everything queued until it runs, so the
            // order posted is the order run and a burst costs one wake-up.
            if (queue_->scheduled) return;
            queue_->scheduled = true;
            // The queue keeps itself alive while a source of it exists, so
            // the executor may go first.
            if (queue_->sources++ == 0) queue_->self = queue_;
        }
        // Attaching wakes the context when another thread is polling it.
        SourcePtr source(g_idle_source_new());
        g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(source.get(), &GlibMainContextExecutor::drain, queue_.get(),
                              &GlibMainContextExecutor::release);
        g_source_attach(source.get(), context_.get());
    }

    // True on the thread that owns the context, i.e. inside the loop's tasks
    // and callbacks; false everywhere while nobody iterates it.
    bool runsTasksOnCurrentThread() const override { return g_main_context_is_owner(context_.get()) != FALSE; }

    GMainContext* context() const { return context_.get(); }

private:
    struct ContextUnref {
        void operator()(GMainContext* context) const { g_main_context_unref(context); }
    };
    struct SourceUnref {
        void operator()(GSource* source) const { g_source_unref(source); }
    };
    using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;
    using SourcePtr = std::unique_ptr<GSource, SourceUnref>;

    // Shared with the sources in flight, which outlive the executor when it
    // is destroyed before the loop gets to them. Only the queue's address
    // passes through GLib; everything else is read under its mutex, where a
    // race detector sees the hand-over.
    struct Queue {
        std::mutex mutex;
        std::deque<std::function<void()>> tasks;
        bool scheduled = false;
        int sources = 0;
        std::shared_ptr<Queue> self;
    };

    static gboolean drain(gpointer data) noexcept {
        auto& queue = *static_cast<Queue*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(queue.mutex);
            batch.swap(queue.tasks);
            queue.scheduled = false;
        }
        // Tasks posted while these run go to a new source: the loop gets to
        // the host's own events in between.
        for (auto& task : batch) task();
        return G_SOURCE_REMOVE;
    }

    // GLib calls this once it is done with a source, run or not; the last
    // source lets the queue go (after the lock is released).
    static void release(gpointer data) {
        auto& queue = *static_cast<Queue*>(data);
        std::shared_ptr<Queue> last;
        std::lock_guard lock(queue.mutex);
        if (--queue.sources == 0) last = std::move(queue.self);
    }

    ContextPtr context_;
    std::shared_ptr<Queue> queue_;
};

namespace executors {

// Makes `context` (nullptr: the calling thread's default context) the main
// executor and returns it. executors::setMain(nullptr) returns to the
// library's own loop.
inline std::shared_ptr<GlibMainContextExecutor> setGlibMain(GMainContext* context = nullptr) {
    auto executor = std::make_shared<GlibMainContextExecutor>(context);
    setMain(executor);
    return executor;
}

}  // namespace executors
}  // namespace viro
