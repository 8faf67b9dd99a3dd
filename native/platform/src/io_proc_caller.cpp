/*
 * Wraps a block of interleaved frames in the buffer list and time stamp that an I/O procedure
 * expects, then calls the procedure on the calling thread. A frame count kept between calls
 * supplies the sample time.
 */
#include "io_proc_caller.h"

#include <chrono>

namespace quorvel::platform {
namespace {

uint64_t host_time_now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

IoProcCaller::IoProcCaller(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                           UInt32 channels_per_frame, UInt32 bytes_per_frame)
    : device_(device),
      proc_(proc),
      client_data_(client_data),
      channels_per_frame_(channels_per_frame),
      bytes_per_frame_(bytes_per_frame) {}

void IoProcCaller::call(const void* bytes, size_t frames) {
    AudioBufferList input{};
    input.mNumberBuffers = 1;
    input.mBuffers[0].mNumberChannels = channels_per_frame_;
    // The size is in bytes: 480 frames of 8 bytes give 3840.
    input.mBuffers[0].mDataByteSize = static_cast<UInt32>(frames * bytes_per_frame_);
    // The procedure only reads its input; the list's field is not const.
    input.mBuffers[0].mData = const_cast<void*>(bytes);
    AudioBufferList output{};
    AudioTimeStamp now{};
    now.mSampleTime = static_cast<double>(sample_time_);
    now.mHostTime = host_time_now();
    now.mRateScalar = 1.0;
    now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    // Counted after the stamp is filled, so the first block starts at sample 0 and, after 480
    // frames, the second at 480.
    sample_time_ += frames;
    // One stamp serves as current, input and output time. The lists and the stamp live on this
    // stack frame, so the procedure must not keep their addresses.
    proc_(device_, &now, &input, &now, &output, &now, client_data_);
}

}  // namespace quorvel::platform
