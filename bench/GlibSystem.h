// GLib: a GMainContext of its own, run by a GMainLoop on its own thread; events
// are idle sources at the default priority, delayed events timeout sources, paced
// events sources with an absolute ready time (g_source_set_ready_time), each
// attached from the posting thread as GLib's own cross-thread invoke does.
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "Harness.h"

namespace zoraudio::bench {

class GlibSystem {
  public:
    static constexpr const char* kName = "glib";
    // The most systems one process holds at a time (the cadence workload's queues).
    static constexpr uint32_t kMaxSystems = 32;

    explicit GlibSystem(Receiver& receiver, std::string threadName = kLoopThreadName)
        : mContext(g_main_context_new()),
          mLoop(g_main_loop_new(mContext, FALSE)),
          mThreadName(std::move(threadName)) {
        // Systems are made and destroyed on the main thread only, and the slot is
        // written before start() makes the loop thread that reads it.
        while (mSlot < kMaxSystems && sReceivers[mSlot] != nullptr) {
            ++mSlot;
        }
        if (mSlot == kMaxSystems) {
            std::fprintf(stderr, "glib: more than %u systems at once\n", kMaxSystems);
            std::abort();
        }
        sReceivers[mSlot] = &receiver;
    }
    ~GlibSystem() {
        stop();
        g_main_loop_unref(mLoop);
        g_main_context_unref(mContext);
        sReceivers[mSlot] = nullptr;
    }

    void start() {
        mThread = std::thread([this] {
            pthread_setname_np(pthread_self(), mThreadName.c_str());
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
    // Absolute: the ready time is on g_get_monotonic_time(), CLOCK_MONOTONIC in
    // microseconds. The loop still polls with a timeout in whole milliseconds.
    void postAt(uint32_t tag, uint64_t dueUs) {
        GSource* source = g_source_new(&sAtFuncs, sizeof(GSource));
        g_source_set_ready_time(source, static_cast<gint64>(dueUs));
        attach(source, onEvent, tag);
    }
    void postSync() {
        const uint64_t count = ++mSyncPosted;
        attach(g_idle_source_new(), onSync, kSyncTag);
        sReceivers[mSlot]->syncDone.waitFor(count);
    }

    void reservePrepared(size_t) {}
    void prepareEvents(size_t) {}  // the event is the source itself
    void postPrepared(size_t i) { postAsync(static_cast<uint32_t>(i)); }
    void postKept(size_t i) { postPrepared(i); }

    long long queueWakeups() const { return -1; }

  private:
    // The callbacks carry the tag in the low 32 bits of their data and the
    // system's slot above it, so that they need no allocation of their own.
    static_assert(sizeof(gsize) >= 8, "the slot is packed above a 32-bit tag");

    void attach(GSource* source, GSourceFunc callback, uint32_t tag) {
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, callback, GSIZE_TO_POINTER(gsize{mSlot} << 32 | tag),
                              nullptr);
        g_source_attach(source, mContext);
        g_source_unref(source);
    }
    static Receiver* receiverOf(gpointer data) { return sReceivers[GPOINTER_TO_SIZE(data) >> 32]; }
    static gboolean onEvent(gpointer data) {
        receiverOf(data)->onEvent(static_cast<uint32_t>(GPOINTER_TO_SIZE(data)));
        return G_SOURCE_REMOVE;
    }
    static gboolean onSync(gpointer data) {
        receiverOf(data)->syncDone.signal();
        return G_SOURCE_REMOVE;
    }

    // A source that is only its ready time: no prepare or check of its own.
    static gboolean dispatchAt(GSource*, GSourceFunc callback, gpointer data) {
        return callback(data);
    }
    static inline GSourceFuncs sAtFuncs = {nullptr, nullptr, dispatchAt, nullptr, nullptr, nullptr};

    // Per slot, the receiver of the system that holds it.
    static inline Receiver* sReceivers[kMaxSystems] = {};
    uint32_t mSlot = 0;
    GMainContext* mContext;
    GMainLoop* mLoop;
    const std::string mThreadName;
    std::thread mThread;
    uint64_t mSyncPosted = 0;
};

}  // namespace zoraudio::bench
