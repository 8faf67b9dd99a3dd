#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io_proc_caller.h"
#include "pulse_connection.h"
#include "pulse_record_stream.h"
#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform {

// What a tap hears: the monitor of one sink, as 32-bit float in the sink's
// rate, with the sink's channels or (the mono global tap) one.
struct PulseTapStream {
    std::string sink_name;
    PulseRecordSpec spec;
    AudioStreamBasicDescription format{};
};

// One I/O procedure registered on an aggregate device: between start and
// stop a record stream hands each fragment to it on the loop thread.
class PulseIoProc {
public:
    PulseIoProc(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                PulseTapStream stream);
    ~PulseIoProc();

    OSStatus start(std::shared_ptr<PulseConnection> connection);
    OSStatus stop();
    bool on_own_thread() const;

private:
    void cycle(const uint8_t* bytes, size_t frames);
    void report_lost() const;

    const PulseTapStream stream_;
    // Touched only on the loop thread.
    IoProcCaller caller_;

    std::mutex mutex_;
    std::unique_ptr<PulseRecordStream> record_;
    // The loop thread of the running stream, so that calls from the
    // procedure itself are known without taking the mutex.
    std::atomic<pa_threaded_mainloop*> running_loop_{nullptr};
    std::atomic<bool> delivering_{false};
};

}  // namespace quorvel::platform
