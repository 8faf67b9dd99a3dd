#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform {

// Calls one registered I/O procedure once per delivery cycle, as the device
// would: one input buffer of interleaved frames, an empty output list, and a
// time stamp whose sample time counts the frames handed over before and whose
// host time is the steady clock in nanoseconds. Used by one thread at a time.
class IoProcCaller {
public:
    IoProcCaller(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                 UInt32 channels_per_frame, UInt32 bytes_per_frame);

    void call(const void* bytes, size_t frames);

private:
    const AudioObjectID device_;
    const AudioDeviceIOProc proc_;
    void* const client_data_;
    const UInt32 channels_per_frame_;
    const UInt32 bytes_per_frame_;
    uint64_t sample_time_ = 0;
};

}  // namespace quorvel::platform
