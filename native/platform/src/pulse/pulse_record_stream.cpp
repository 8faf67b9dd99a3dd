#include "pulse_record_stream.h"

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pulse_host_line.h"
#include "quorvel/platform/audio_input.h"

namespace quorvel::platform {
namespace {

// Fragments of about 10 ms: short enough for live meters and transcription,
// long enough not to wake the loop too often.
constexpr uint32_t FRAGMENT_MILLISECONDS = 10;
constexpr size_t SILENCE_BYTES = 16384;
// How often the stream checks that its source still delivers, and how long
// a source may say nothing before that time is filled with silence. Real
// fragments come every 10 ms; a quiet source gets its silence late by at
// most this much, and the rest of the silence when it speaks again.
constexpr uint64_t TICK_USEC = 10 * PA_USEC_PER_MSEC;
// Long enough that a server slowed by a busy machine is not taken for a
// quiet one; a server that grants longer fragments gets three of them.
constexpr uint64_t QUIET_USEC = 200 * PA_USEC_PER_MSEC;
// A loop held up this long (ticks come every 10 ms) may have let the
// server's buffer overflow. Once the frames have trailed the clock by
// about the same amount for the settle time, the backlog is read; a
// shortfall of more than the least loss against the steady trail before the
// stall is audio the server dropped, replaced by silence of its length.
// The least loss is above the jitter of fragments and of a busy machine.
constexpr uint64_t STALL_USEC = 250 * PA_USEC_PER_MSEC;
constexpr uint64_t SETTLE_USEC = 300 * PA_USEC_PER_MSEC;
constexpr uint64_t SETTLE_TOLERANCE_USEC = 20 * PA_USEC_PER_MSEC;
constexpr uint64_t LEAST_LOSS_USEC = 100 * PA_USEC_PER_MSEC;

pa_sample_format_t server_format(PulseSampleFormat format) {
    switch (format) {
        case PulseSampleFormat::S16LE:
            return PA_SAMPLE_S16LE;
        default:
            return PA_SAMPLE_FLOAT32LE;
    }
}

}  // namespace

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection,
                                     size_t frame_bytes, DataHandler on_data, LossHandler on_lost)
    : connection_(std::move(connection)),
      frame_bytes_(frame_bytes),
      on_data_(std::move(on_data)),
      on_lost_(std::move(on_lost)),
      silence_(SILENCE_BYTES - SILENCE_BYTES % frame_bytes, 0) {
    partial_.reserve(frame_bytes);
}

common::Result<std::unique_ptr<PulseRecordStream>> PulseRecordStream::open(
    std::shared_ptr<PulseConnection> connection, const PulseRecordSpec& spec,
    const std::string& stream_name, DataHandler on_data, LossHandler on_lost) {
    if (connection->on_loop_thread()) {
        return common::Error("A record stream cannot be opened from a stream callback.");
    }
    pa_sample_spec sample_spec{};
    sample_spec.format = server_format(spec.sample_format);
    sample_spec.rate = spec.sample_rate;
    sample_spec.channels = static_cast<uint8_t>(std::min<uint32_t>(spec.channels, 255));
    if (spec.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&sample_spec) == 0) {
        return common::Error("The requested stream configuration is not supported by the device.");
    }
    const size_t frame_bytes = pa_frame_size(&sample_spec);
    std::unique_ptr<PulseRecordStream> record(
        new PulseRecordStream(connection, frame_bytes, std::move(on_data), std::move(on_lost)));

    PulseConnection::Lock lock(*connection);
    if (!connection->is_ready()) {
        return common::Error("The sound server connection has ended.");
    }
    // The default map names at most six channels; a wider device (a 7.1
    // output, a multichannel interface) gets auxiliary channels beyond
    // them instead of being refused.
    pa_channel_map channel_map{};
    pa_channel_map_init_extend(&channel_map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);
    record->stream_ =
        pa_stream_new(connection->context(), stream_name.c_str(), &sample_spec, &channel_map);
    if (record->stream_ == nullptr) {
        return common::Error("The sound server refused the record stream: " +
                             connection->last_error_text());
    }
    pa_stream_set_state_callback(record->stream_, &PulseRecordStream::on_state, record.get());
    pa_stream_set_read_callback(record->stream_, &PulseRecordStream::on_read, record.get());

    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(
        pa_usec_to_bytes(FRAGMENT_MILLISECONDS * PA_USEC_PER_MSEC, &sample_spec));
    // A stream that cannot be moved is ended when its source goes: that is
    // how a lost device shows, rather than quietly recording another one.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(record->stream_, spec.source.c_str(), &attributes, flags) < 0) {
        return common::Error("The sound server refused the record stream: " +
                             connection->last_error_text());
    }
    pa_stream* stream = record->stream_;
    bool settled = connection->wait_until(
        [stream] {
            pa_stream_state_t state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        PulseConnection::OPERATION_TIMEOUT);
    if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
        const int error = pa_context_errno(connection->context());
        record->disconnect();
        if (error == PA_ERR_NOENTITY) return common::Error(std::string(DEVICE_LOST_MESSAGE));
        return common::Error("The sound server did not start the record stream: " +
                             std::string(settled ? pa_strerror(error) : "no answer in time"));
    }
    record->connected_ = true;
    record->quiet_usec_ = QUIET_USEC;
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
        record->quiet_usec_ =
            std::max<uint64_t>(QUIET_USEC, 3 * pa_bytes_to_usec(granted->fragsize, &sample_spec));
    }
    record->sample_rate_ = spec.sample_rate;
    record->stream_name_ = stream_name;
    record->started_usec_ = pa_rtclock_now();
    record->last_data_usec_ = record->started_usec_;
    record->last_activity_usec_ = record->started_usec_;
    // Until the source first speaks it counts as quiet, so that its first
    // frames are placed at their time, not at the start.
    record->filling_ = true;
    record->tick_ = pa_context_rttime_new(connection->context(), record->started_usec_ + TICK_USEC,
                                          &PulseRecordStream::on_tick, record.get());
    return record;
}

PulseRecordStream::~PulseRecordStream() { stop(); }

void PulseRecordStream::stop() {
    PulseConnection::Lock lock(*connection_);
    if (!stopped_.load() && connected_ && tick_ != nullptr && !connection_->on_loop_thread()) {
        finish_quiet_stretch();
    }
    stopped_.store(true);
    // On the loop thread the lock is already held (it is recursive); after
    // the disconnect below no callback of this stream can follow.
    disconnect();
}

void PulseRecordStream::finish_quiet_stretch() {
    // A source that has been quiet up to the stop gets its last silence too,
    // handed on by the loop thread like every other frame.
    struct Request {
        PulseRecordStream* stream;
        bool done = false;
    } request{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
    pa_defer_event* event = api->defer_new(
        api,
        [](pa_mainloop_api* loop_api, pa_defer_event* self, void* userdata) {
            auto* pending = static_cast<Request*>(userdata);
            PulseRecordStream* stream = pending->stream;
            const uint64_t now = pa_rtclock_now();
            if (stream->stream_ != nullptr && now - stream->last_data_usec_ >= 3 * TICK_USEC) {
                stream->pad_before_resume(now, pa_stream_readable_size(stream->stream_));
            }
            loop_api->defer_enable(self, 0);
            pending->done = true;
            stream->connection_->signal();
        },
        &request);
    if (event == nullptr) return;
    connection_->wait_until([&request] { return request.done; },
                            PulseConnection::OPERATION_TIMEOUT);
    api->defer_free(event);
}

void PulseRecordStream::disconnect() {
    if (tick_ != nullptr) {
        pa_threaded_mainloop_get_api(connection_->loop())->time_free(tick_);
        tick_ = nullptr;
    }
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseRecordStream::on_read(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    // A handler may stop the stream, which lets go of it: keep it until the
    // fragment is dropped.
    pa_stream_ref(stream);
    self->note_loop_activity(pa_rtclock_now());
    if (self->filling_ && !self->stopped_.load(std::memory_order_relaxed)) {
        self->pad_before_resume(pa_rtclock_now(), pa_stream_readable_size(stream));
    }
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t size = 0;
        if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) break;
        self->last_data_usec_ = pa_rtclock_now();
        if (!self->stopped_.load(std::memory_order_relaxed)) {
            if (data != nullptr) {
                self->deliver(static_cast<const uint8_t*>(data), size);
            } else {
                // A hole: the server had nothing for this stretch; silence
                // keeps the track's timing.
                for (size_t left = size; left > 0;) {
                    size_t part = std::min(left, self->silence_.size());
                    self->deliver(self->silence_.data(), part);
                    left -= part;
                }
            }
        }
        pa_stream_drop(stream);
        if (self->stream_ == nullptr) break;  // stopped by the data handler
    }
    pa_stream_unref(stream);
}

void PulseRecordStream::on_tick(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                                void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const uint64_t now = pa_rtclock_now();
    self->note_loop_activity(now);
    self->fill_silence(now);
    self->check_for_loss(now);
    if (self->tick_ == event) {
        pa_context_rttime_restart(self->connection_->context(), event, now + TICK_USEC);
    }
}

void PulseRecordStream::fill_silence(uint64_t now_usec) {
    if (stopped_.load(std::memory_order_relaxed) || lost_reported_) return;
    if (now_usec - last_data_usec_ < quiet_usec_) return;
    // Up to where the clock was one quiet interval ago, so a source that
    // has only been slow does not find its time taken.
    filling_ = true;
    pad_to((now_usec - quiet_usec_ - started_usec_) * sample_rate_ / PA_USEC_PER_SEC);
}

void PulseRecordStream::pad_before_resume(uint64_t now_usec, size_t queued_bytes) {
    // The frames now queued were heard just before now; the silence ends
    // where they begin, so what follows a quiet stretch keeps its time.
    filling_ = false;
    const uint64_t elapsed = (now_usec - started_usec_) * sample_rate_ / PA_USEC_PER_SEC;
    const uint64_t queued = queued_bytes / frame_bytes_;
    if (elapsed > queued) pad_to(elapsed - queued);
}

void PulseRecordStream::pad_to(uint64_t due_frames) {
    while (frames_delivered_ < due_frames && !stopped_.load(std::memory_order_relaxed)) {
        const size_t frames =
            std::min<uint64_t>(due_frames - frames_delivered_, silence_.size() / frame_bytes_);
        hand_on(silence_.data(), frames);
    }
}

void PulseRecordStream::deliver(const uint8_t* bytes, size_t size) {
    if (!partial_.empty()) {
        size_t take = std::min(size, frame_bytes_ - partial_.size());
        partial_.insert(partial_.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        if (partial_.size() < frame_bytes_) return;
        hand_on(partial_.data(), 1);
        partial_.clear();
        if (stopped_.load(std::memory_order_relaxed)) return;
    }
    const size_t frames = size / frame_bytes_;
    if (frames > 0) hand_on(bytes, frames);
    const size_t rest = size - frames * frame_bytes_;
    if (rest > 0 && !stopped_.load(std::memory_order_relaxed)) {
        partial_.assign(bytes + frames * frame_bytes_, bytes + size);
    }
}

void PulseRecordStream::hand_on(const uint8_t* bytes, size_t frames) {
    on_data_(bytes, frames);
    frames_delivered_ += frames;
    note_loop_activity(pa_rtclock_now());
}

int64_t PulseRecordStream::deficit(uint64_t now_usec) const {
    const uint64_t due = (now_usec - started_usec_) * sample_rate_ / PA_USEC_PER_SEC;
    return static_cast<int64_t>(due) - static_cast<int64_t>(frames_delivered_);
}

void PulseRecordStream::note_loop_activity(uint64_t now_usec) {
    if (!recovering_ && now_usec - last_activity_usec_ > STALL_USEC) {
        recovering_ = true;
        least_deficit_ = deficit(now_usec);
        least_deficit_usec_ = now_usec;
        // The source said nothing because nothing was read, not because it
        // was quiet: its backlog gets the usual time to come before any
        // silence stands in for it.
        last_data_usec_ = std::max(last_data_usec_, now_usec);
    }
    last_activity_usec_ = now_usec;
}

void PulseRecordStream::check_for_loss(uint64_t now_usec) {
    if (stopped_.load(std::memory_order_relaxed) || lost_reported_) return;
    const int64_t current = deficit(now_usec);
    // A quiet source is kept in time by the silence filler already.
    if (filling_) {
        recovering_ = false;
        steady_deficit_ = current;
        return;
    }
    if (!recovering_) {
        steady_deficit_ = current;
        return;
    }
    const auto frames_of = [this](uint64_t usec) {
        return static_cast<int64_t>(usec * sample_rate_ / PA_USEC_PER_SEC);
    };
    if (current + frames_of(SETTLE_TOLERANCE_USEC) < least_deficit_) {
        least_deficit_ = current;
        least_deficit_usec_ = now_usec;
        return;
    }
    if (now_usec - least_deficit_usec_ < SETTLE_USEC) return;
    recovering_ = false;
    const int64_t lost = least_deficit_ - steady_deficit_;
    if (lost <= frames_of(LEAST_LOSS_USEC)) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  static_cast<double>(lost) / static_cast<double>(sample_rate_));
    write_host_line("The sound server dropped " + std::string(seconds) + " s of \"" + stream_name_ +
                    "\" while its loop was held up; silence of that length keeps the track in "
                    "step");
    pad_to(frames_delivered_ + static_cast<uint64_t>(lost));
}

void PulseRecordStream::on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    self->connection_->signal();
    if (!self->connected_) return;
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->report_lost();
}

void PulseRecordStream::report_lost() {
    if (lost_reported_ || stopped_.load()) return;
    lost_reported_ = true;
    if (on_lost_) on_lost_();
}

}  // namespace quorvel::platform
