/*
 * Runs libpulse's asynchronous calls on a main-loop thread and lets other threads block for their
 * outcome. connect() builds the loop and context, starts the thread and waits for the context to
 * settle; callers then hold a Lock and go through complete() or wait_until(). Waiters sleep on the
 * loop's condition, and callbacks wake them through signal() when the context or an operation
 * changes state or a Deadline runs out. What a waiter tests between sleeps is guarded by the
 * loop's lock.
 */
#include "pulse_connection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/operation.h>
#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <cstdlib>

namespace quorvel::platform {

PulseConnection::Lock::Lock(const PulseConnection& connection) : loop_(connection.loop_) {
    pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

PulseConnection::Deadline::Deadline(PulseConnection& connection, std::chrono::milliseconds timeout)
    : connection_(connection) {
    // The timer takes an absolute time in microseconds: a timeout of 1000 ms becomes now +
    // 1,000,000.
    const pa_usec_t when =
        pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
    event_ = pa_context_rttime_new(connection.context_, when, &Deadline::on_time, this);
    // Without a timer the wait would have no bound: treat it as already over.
    if (event_ == nullptr) expired_ = true;
}

PulseConnection::Deadline::~Deadline() {
    if (event_ != nullptr) {
        // Freed while the waiter still holds the loop's lock, so on_time() cannot run later on a
        // Deadline that has left the stack.
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.loop_);
        api->time_free(event_);
    }
}

void PulseConnection::Deadline::on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                        void* userdata) {
    auto* self = static_cast<Deadline*>(userdata);
    // The loop thread holds the lock here and the waiter reads the flag under the same lock, so a
    // plain bool is enough.
    self->expired_ = true;
    self->connection_.signal();
}

common::Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(
    const std::string& client_name) {
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) {
        return common::Error("The sound server's main loop could not be made.");
    }
    connection->context_ =
        pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
    if (connection->context_ == nullptr) {
        return common::Error("The sound server's client context could not be made.");
    }
    // Installed before the thread starts, so it needs no lock and misses no state change.
    pa_context_set_state_callback(connection->context_, &PulseConnection::on_context_state,
                                  connection.get());
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
        return common::Error("The sound server's main-loop thread could not be started.");
    }
    connection->thread_started_ = true;

    // Declared after `connection`, so an error return below releases the lock before the
    // destructor joins the thread.
    Lock lock(*connection);
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return common::Error("No sound server could be reached" + connection->server_tried() +
                             ": " + connection->last_error_text());
    }
    pa_context* context = connection->context_;
    // Connecting and authorizing count as good states, so the wait goes on through them and ends
    // on ready, failed or terminated.
    auto settled = [context] {
        pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    // The context's own state decides here, not is_ready(), which is false
    // until the connection is made.
    {
        Deadline deadline(*connection, CONNECT_TIMEOUT);
        while (!settled() && !deadline.expired()) connection->wait();
    }
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        // Unsettled means the deadline ran out: the context has not failed and has no error of its
        // own to give.
        std::string reason =
            settled() ? connection->last_error_text() : std::string("no answer within a second");
        return common::Error("No sound server could be reached" + connection->server_tried() +
                             ": " + reason);
    }
    return connection;
}

PulseConnection::~PulseConnection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
        if (thread_started_) pa_threaded_mainloop_lock(loop_);
        // Disconnecting changes the state, which would otherwise call back into the object being
        // destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        if (thread_started_) pa_threaded_mainloop_unlock(loop_);
    }
    // Joins the thread, which may need the lock to finish, so the lock must be released by now.
    if (thread_started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::on_loop_thread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

bool PulseConnection::is_ready() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseConnection::server_tried() const {
    Lock lock(*this);
    if (const char* server = pa_context_get_server(context_)) return std::string(" at ") + server;
    if (const char* named = std::getenv("PULSE_SERVER"); named != nullptr && *named != '\0') {
        return std::string(" at ") + named;
    }
    return " at the default server";
}

std::string PulseConnection::last_error_text() const {
    return pa_strerror(pa_context_errno(context_));
}

void PulseConnection::signal() const { pa_threaded_mainloop_signal(loop_, 0); }

// Gives up the lock while asleep and holds it again on return. One signal wakes all waiters, so
// callers test their condition again in a loop.
void PulseConnection::wait() { pa_threaded_mainloop_wait(loop_); }

void PulseConnection::on_context_state(pa_context*, void* userdata) {
    static_cast<PulseConnection*>(userdata)->signal();
}

namespace {
void on_operation_state(pa_operation*, void* userdata) {
    static_cast<PulseConnection*>(userdata)->signal();
}
}  // namespace

bool PulseConnection::complete(pa_operation* operation) {
    if (operation == nullptr) return false;
    pa_operation_set_state_callback(operation, &on_operation_state, this);
    bool finished = wait_until(
        [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
        OPERATION_TIMEOUT);
    // After the cancel the operation's callback is not called any more, so a caller may let its
    // userdata go once this returns.
    if (!finished) pa_operation_cancel(operation);
    bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    // An operation can also end by being cancelled, as when the connection drops; that counts as
    // finished but not as done.
    return finished && done;
}

}  // namespace quorvel::platform
