// GLib: a GMainContext of its own, run by a GMainLoop on its own thread; events
// are idle sources at the default priority, delayed events timeout sources, each
// attached from the posting thread as GLib's own cross-thread invoke does.
#pragma once

#include <glib.h>

#include <thread>

#include "Harness.h"

namespace zoraudio::bench {

class GlibSystem {
  public:
    static constexpr const char* kName = "glib";

    explicit GlibSystem(Receiver& receiver)
        : mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE)) {
        sReceiver = &receiver;
    }
    ~GlibSystem() {
        stop();
        g_main_loop_unref(mLoop);
        g_main_context_unref(mContext);
        sReceiver = nullptr;
    }

    void start() {
        mThread = std::thread([this] {
            pthread_setname_np(pthread_self(), kLoopThreadName);
            g_main_context_push_thread_default(mContext);
            g_main_loop_run(mLoop);
            g_main_context_pop_thread_default(mContext);
        });
        // g_main_loop_quit() before the loop runs would be lost; wait until it runs.
        while (!g_main_loop_is_running(mLoop)) {
            std::this_thread::yield();
        }
    }
    void stop() {
        if (mThread.joinable()) {
            g_main_loop_quit(mLoop);
            mThread.join();
        }
    }

    void postAsync(uint32_t tag) { attach(g_idle_source_new(), onEvent, tag); }
    void postDelayed(uint32_t tag, uint32_t delayMs) {
        attach(g_timeout_source_new(delayMs), onEvent, tag);
    }
    void postSync() {
        const uint64_t count = ++mSyncPosted;
        attach(g_idle_source_new(), onSync, kSyncTag);
        sReceiver->syncDone.waitFor(count);
    }

    void reservePrepared(size_t) {}
    void prepareEvents(size_t) {}  // the event is the source itself
    void postPrepared(size_t i) { postAsync(static_cast<uint32_t>(i)); }

    long long queueWakeups() const { return -1; }

  private:
    void attach(GSource* source, GSourceFunc callback, uint32_t tag) {
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, callback, GUINT_TO_POINTER(tag), nullptr);
        g_source_attach(source, mContext);
        g_source_unref(source);
    }
    static gboolean onEvent(gpointer data) {
        sReceiver->onEvent(GPOINTER_TO_UINT(data));
        return G_SOURCE_REMOVE;
    }
    static gboolean onSync(gpointer) {
        sReceiver->syncDone.signal();
        return G_SOURCE_REMOVE;
    }

    // One system per process; the callbacks carry only the tag.
    static inline Receiver* sReceiver = nullptr;
    GMainContext* mContext;
    GMainLoop* mLoop;
    std::thread mThread;
    uint64_t mSyncPosted = 0;
};

}  // namespace zoraudio::bench
