#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "pulse_connection.h"
#include "pulse_record_stream.h"
#include "quorvel/platform/audio_backend.h"

namespace quorvel::platform {

// An input stream of the audio-input layer over a record stream of one
// source; play() connects it. Callbacks run on the connection's loop thread.
class PulseInputStream final : public BackendInputStream {
public:
    PulseInputStream(std::shared_ptr<PulseConnection> connection, PulseRecordSpec spec,
                     const InputStreamConfig& config, InputDataCallback on_data,
                     InputErrorCallback on_error, std::shared_ptr<std::atomic<size_t>> live);
    ~PulseInputStream() override;

    common::Status play() override;

private:
    const std::shared_ptr<PulseConnection> connection_;
    const PulseRecordSpec spec_;
    const InputStreamConfig config_;
    const InputDataCallback on_data_;
    const InputErrorCallback on_error_;
    const std::shared_ptr<std::atomic<size_t>> live_;

    std::mutex mutex_;
    std::unique_ptr<PulseRecordStream> record_;
};

}  // namespace quorvel::platform
