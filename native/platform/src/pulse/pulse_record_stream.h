#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pulse_connection.h"
#include "pulse_devices.h"
#include "quorvel/common/result.h"

struct pa_stream;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace quorvel::platform {

// What a record stream asks of the server: one source, in one layout; the
// server converts rate, channels and sample format from the source's own.
struct PulseRecordSpec {
    std::string source;
    PulseSampleFormat sample_format = PulseSampleFormat::Float32LE;
    uint32_t sample_rate = 48000;
    uint32_t channels = 1;
};

// A record stream on the connection's loop thread. `on_data` gets whole
// frames, and silence for the time a source delivers nothing at all (the
// monitor of a sink that plays nothing may stay quiet that way), so that the
// frames keep pace with the clock as a capture device's do; `on_lost` runs once when the source
// goes away or the server connection ends. Both run on the loop thread and must not block for long.
// stop() returns after the last callback has returned; called from a
// callback, it ends the deliveries after that callback. The stream must not
// be destroyed from its own callbacks (stop it there instead).
class PulseRecordStream {
public:
    using DataHandler = std::function<void(const uint8_t* bytes, size_t frames)>;
    using LossHandler = std::function<void()>;

    static common::Result<std::unique_ptr<PulseRecordStream>> open(
        std::shared_ptr<PulseConnection> connection, const PulseRecordSpec& spec,
        const std::string& stream_name, DataHandler on_data, LossHandler on_lost);

    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    void stop();
    bool on_own_thread() const { return connection_->on_loop_thread(); }

private:
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, size_t frame_bytes,
                      DataHandler on_data, LossHandler on_lost);

    static void on_read(pa_stream* stream, size_t bytes, void* userdata);
    static void on_state(pa_stream* stream, void* userdata);
    static void on_tick(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                        void* userdata);
    void fill_silence(uint64_t now_usec);
    void pad_before_resume(uint64_t now_usec, size_t queued_bytes);
    void pad_to(uint64_t due_frames);
    void finish_quiet_stretch();
    void deliver(const uint8_t* bytes, size_t size);
    // Hands frames to on_data and notices a handler that held the loop so
    // long that the server may have dropped what it could not queue.
    void hand_on(const uint8_t* bytes, size_t frames);
    void note_loop_activity(uint64_t now_usec);
    // Frames the clock is ahead of what was handed on; negative when ahead.
    int64_t deficit(uint64_t now_usec) const;
    void check_for_loss(uint64_t now_usec);
    void report_lost();
    void disconnect();

    const std::shared_ptr<PulseConnection> connection_;
    const size_t frame_bytes_;
    const DataHandler on_data_;
    const LossHandler on_lost_;
    pa_stream* stream_ = nullptr;
    // Touched only on the loop thread: the start of a frame split between
    // two fragments, and zeros standing in for a hole in the recording.
    std::vector<uint8_t> partial_;
    std::vector<uint8_t> silence_;
    pa_time_event* tick_ = nullptr;
    uint32_t sample_rate_ = 0;
    // Loop thread only: when the stream began, frames handed on since, and
    // when the source last delivered anything.
    uint64_t started_usec_ = 0;
    uint64_t frames_delivered_ = 0;
    uint64_t last_data_usec_ = 0;
    uint64_t quiet_usec_ = 0;
    // Silence has stood in for the source since it last delivered.
    bool filling_ = false;
    // Loop thread only: the loop's last sign of life, how far the frames
    // trailed the clock before the loop was last held up, and, while the
    // backlog of such a stall is read, the least they have trailed since
    // and when that was. A server drops what its buffer cannot hold; what
    // the frames still trail once the backlog is read is audio lost.
    uint64_t last_activity_usec_ = 0;
    int64_t steady_deficit_ = 0;
    bool recovering_ = false;
    int64_t least_deficit_ = 0;
    uint64_t least_deficit_usec_ = 0;
    std::string stream_name_;
    bool connected_ = false;
    bool lost_reported_ = false;
    std::atomic<bool> stopped_{false};
};

}  // namespace quorvel::platform
