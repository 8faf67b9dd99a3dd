/*
 * Adapts a record stream to the audio-input layer's callbacks. play() opens the stream and wraps
 * its raw bytes and its loss report for the two callbacks given at construction. The mutex guards
 * `record_`, and the shared `live_` counter spans each object's lifetime.
 */
#include "pulse_input_stream.h"

#include "pulse_host_line.h"

namespace quorvel::platform {

PulseInputStream::PulseInputStream(std::shared_ptr<PulseConnection> connection,
                                   PulseRecordSpec spec, const InputStreamConfig& config,
                                   InputDataCallback on_data, InputErrorCallback on_error,
                                   std::shared_ptr<std::atomic<size_t>> live)
    : connection_(std::move(connection)),
      spec_(std::move(spec)),
      config_(config),
      on_data_(std::move(on_data)),
      on_error_(std::move(on_error)),
      live_(std::move(live)) {
    live_->fetch_add(1);
}

PulseInputStream::~PulseInputStream() {
    std::unique_ptr<PulseRecordStream> record;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the mutex so that the stream is torn down without holding it.
        record = std::move(record_);
    }
    if (record && record->on_own_thread()) {
        // Dropped from one of its own callbacks, which is still running on
        // the stream: its deliveries end here, and its small record object
        // is left behind rather than freed under the running callback.
        record->stop();
        static_cast<void>(record.release());
    }
    record.reset();
    // Counted down last, once this object has let go of its record stream.
    live_->fetch_sub(1);
}

common::Status PulseInputStream::play() {
    std::lock_guard lock(mutex_);
    // A second play() on an open stream succeeds without opening another.
    if (record_) return common::Ok{};
    const SampleFormat format = config_.sampleFormat;
    const uint16_t channels = config_.channels;
    auto opened = PulseRecordStream::open(
        connection_, spec_, "Quorvel microphone",
        [this, format, channels](const uint8_t* bytes, size_t frames) {
            // The count is in samples, not frames: 480 frames of 2 channels give 960.
            if (on_data_) on_data_(InputData{format, bytes, frames * channels});
        },
        [this] {
            if (on_error_) on_error_(common::Error(std::string(DEVICE_LOST_MESSAGE)));
        });
    if (!opened.ok()) {
        write_host_line("The input stream of \"" + spec_.source +
                        "\" could not start on the sound server" + connection_->server_tried() +
                        ": " + opened.error().chain_text());
        // `record_` is still null, so play() may be tried again.
        return std::move(opened).error();
    }
    record_ = std::move(opened).value();
    return common::Ok{};
}

}  // namespace quorvel::platform
