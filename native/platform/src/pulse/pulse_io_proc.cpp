#include "pulse_io_proc.h"

#include <pulse/thread-mainloop.h>

#include "pulse_host_line.h"
#include "quorvel/platform/audio_input.h"

namespace quorvel::platform {

PulseIoProc::PulseIoProc(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                         PulseTapStream stream)
    : stream_(std::move(stream)),
      caller_(device, proc, client_data, stream_.format.mChannelsPerFrame,
              stream_.format.mBytesPerFrame) {}

PulseIoProc::~PulseIoProc() { stop(); }

bool PulseIoProc::on_own_thread() const {
    pa_threaded_mainloop* loop = running_loop_.load();
    return loop != nullptr && pa_threaded_mainloop_in_thread(loop) != 0;
}

OSStatus PulseIoProc::start(std::shared_ptr<PulseConnection> connection) {
    if (on_own_thread()) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(mutex_);
    if (record_ && delivering_.load()) return kAudioHardwareNoError;
    record_.reset();  // one stopped from its own cycle
    // Known before the first cycle, which may come before open() returns.
    running_loop_.store(connection->loop());
    delivering_.store(true);
    auto opened = PulseRecordStream::open(
        connection, stream_.spec, "Quorvel system audio",
        [this](const uint8_t* bytes, size_t frames) { cycle(bytes, frames); },
        [this] { report_lost(); });
    if (!opened.ok()) {
        delivering_.store(false);
        running_loop_.store(nullptr);
        write_host_line("The tap of \"" + stream_.sink_name +
                        "\" could not start on the sound server" + connection->server_tried() +
                        ": " + opened.error().chain_text());
        return kAudioHardwareNotRunningError;
    }
    record_ = std::move(opened).value();
    return kAudioHardwareNoError;
}

OSStatus PulseIoProc::stop() {
    if (on_own_thread()) {
        // The cycles end once the procedure returns; the stream is let go by
        // the next start, stop or destroy from another thread.
        delivering_.store(false);
        return kAudioHardwareNoError;
    }
    std::lock_guard lock(mutex_);
    // The stream's last cycles (the silence up to now) still reach the
    // procedure; none follows the reset.
    record_.reset();
    delivering_.store(false);
    running_loop_.store(nullptr);
    return kAudioHardwareNoError;
}

void PulseIoProc::cycle(const uint8_t* bytes, size_t frames) {
    if (!delivering_.load(std::memory_order_relaxed)) return;
    caller_.call(bytes, frames);
}

void PulseIoProc::report_lost() const {
    // An I/O procedure has no error path: the loss is told on standard error
    // and the cycles simply end, as when a tapped device goes away.
    write_host_line("The system audio tap of \"" + stream_.sink_name +
                    "\" ended: " + std::string(DEVICE_LOST_MESSAGE));
}

}  // namespace quorvel::platform
