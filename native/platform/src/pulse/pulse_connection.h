#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "quorvel/common/result.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace quorvel::platform {

// One connection to the sound server with the main-loop thread that serves
// it. Every stream callback of the connection runs on that thread, holding
// the loop's lock; callers on other threads take the lock (Lock) around
// every libpulse call. The destructor disconnects and joins the thread; it
// must not run on that thread.
class PulseConnection {
public:
    // How long a connection attempt may take before it is given up.
    static constexpr std::chrono::milliseconds CONNECT_TIMEOUT{1000};
    // How long one request to the server may take.
    static constexpr std::chrono::milliseconds OPERATION_TIMEOUT{2000};

    // Connects without ever spawning a server (PULSE_SERVER and the client
    // configuration say where).
    static common::Result<std::unique_ptr<PulseConnection>> connect(const std::string& client_name);

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Holds the loop's lock (recursive, so callbacks may take it too).
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    bool on_loop_thread() const;
    // The context is still connected (call with the lock held).
    bool is_ready() const;
    // The server's last error text (call with the lock held).
    std::string last_error_text() const;
    // " at <server>": the server this connection reaches or last tried.
    std::string server_tried() const;

    // With the lock held and off the loop thread: waits until `done` holds,
    // the context fails or `timeout` passes; whether `done` holds. Callbacks
    // that change what `done` reads must call signal().
    template <typename Done>
    bool wait_until(Done&& done, std::chrono::milliseconds timeout) {
        Deadline deadline(*this, timeout);
        while (!done()) {
            if (deadline.expired() || !is_ready()) return done();
            wait();
        }
        return true;
    }

    // With the lock held and off the loop thread: waits for the operation to
    // finish and unreferences it; false (the operation cancelled) when it did
    // not finish in time. A null operation is a refused request.
    bool complete(pa_operation* operation);

    // Wakes the waiters (from callbacks).
    void signal() const;

private:
    PulseConnection() = default;

    // A timer on the loop that wakes the waiter when the time is up.
    class Deadline {
    public:
        Deadline(PulseConnection& connection, std::chrono::milliseconds timeout);
        ~Deadline();
        bool expired() const { return expired_; }

    private:
        static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                            void* userdata);
        PulseConnection& connection_;
        pa_time_event* event_ = nullptr;
        bool expired_ = false;
    };

    void wait();
    static void on_context_state(pa_context* context, void* userdata);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool thread_started_ = false;
};

}  // namespace quorvel::platform
