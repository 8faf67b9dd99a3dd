/*
 * Reads PCM16 WAV files as a 16 kHz signal for echo removal, without holding the whole file unless
 * the caller asks for it. A read decodes a run of frames, passes them through the resampler and
 * hands out what comes back, keeping any surplus for the next read. Frame position, resampler and
 * surplus advance together, and rewinding resets all three. The resampler needs the total input
 * count up front, since its output length and the handling of the last sample depend on it.
 */
#include "echo/echo_wav_input.h"

#include <algorithm>
#include <cmath>

#include "main/audio/audio_bounds.h"
#include "main/audio/sample_rate.h"
#include "main/audio/wav_file_reader.h"
#include "main/audio/wav_layout.h"

namespace quorvel::stt {

EchoResampler::EchoResampler(uint64_t input_count, uint32_t rate)
    : input_count_(input_count),
      rate_(rate),
      step_(static_cast<double>(rate) / STT_SAMPLE_RATE),
      output_length_(
          rate == STT_SAMPLE_RATE || input_count == 0
              ? input_count
              : static_cast<uint64_t>(std::floor(static_cast<double>(input_count) / step_))) {}

// The input count and output length stay, so the same input can be fed again.
void EchoResampler::reset() {
    next_output_ = 0;
    held_.clear();
    held_base_ = 0;
}

// Over all calls the pieces should add up to input_count_ samples; an output whose inputs have not
// all arrived waits for a later call.
void EchoResampler::push(std::span<const float> input, std::vector<float>& out) {
    if (rate_ == STT_SAMPLE_RATE) {
        out.insert(out.end(), input.begin(), input.end());
        next_output_ += input.size();
        return;
    }
    held_.insert(held_.end(), input.begin(), input.end());
    const uint64_t held_end = held_base_ + held_.size();
    const uint64_t n = input_count_;
    // Takes an index into the whole input, which must lie from held_base_ up to held_end.
    auto at = [this](uint64_t index) { return held_[static_cast<size_t>(index - held_base_)]; };
    for (; next_output_ < output_length_; ++next_output_) {
        // Computed from the output index rather than by adding up steps, so rounding does not
        // depend on how the input was cut.
        const double pos = step_ * static_cast<double>(next_output_);
        const auto k = static_cast<uint64_t>(std::floor(pos));
        if (step_ > 1.0) {
            const auto e =
                static_cast<uint64_t>(std::floor(step_ * static_cast<double>(next_output_ + 1)));
            // The box holds at least one sample and stops at the input's end. At 24 kHz the step
            // is 1.5, so output 1 averages inputs 1 and 2, and output 2 takes input 3 alone.
            const uint64_t end = e < k + 1 ? k + 1 : std::min(e, n);
            // Leaves next_output_ unchanged, so the next push tries this output again.
            if (end > held_end) break;
            float sum = 0.0f;
            for (uint64_t j = k; j < end; ++j) sum += at(j);
            out.push_back(sum / static_cast<float>(end - k));
        } else {
            // Past the last sample there is no right neighbour, so that sample stands in for it.
            // With 3 inputs at 8 kHz, output 5 lies at 2.5 and repeats input 2.
            const uint64_t j = std::min(k + 1, n - 1);
            if (j >= held_end) break;
            const auto fraction = static_cast<float>(pos - static_cast<double>(k));
            out.push_back(at(k) + (at(j) - at(k)) * fraction);
        }
    }
    // Inputs before the next output's first one are done with.
    const auto first_needed = std::min<uint64_t>(
        static_cast<uint64_t>(std::floor(step_ * static_cast<double>(next_output_))), held_end);
    // With inputs 0 and 1 of 3 held at 8 kHz, output 2 starts at input 1 and waits for input 2, so
    // input 0 is dropped and held_base_ becomes 1.
    if (first_needed > held_base_) {
        held_.erase(held_.begin(),
                    held_.begin() + static_cast<ptrdiff_t>(first_needed - held_base_));
        held_base_ = first_needed;
    }
}

std::vector<float> resample_for_echo(std::span<const float> samples, uint32_t rate) {
    EchoResampler resampler(samples.size(), rate);
    std::vector<float> out;
    out.reserve(static_cast<size_t>(resampler.output_length()));
    resampler.push(samples, out);
    return out;
}

namespace {

// Most frames decoded from the file at a time.
constexpr size_t DECODE_FRAMES = 65536;

// Pulls frames on demand and keeps the path for its error messages.
class WavEchoSignal : public EchoSignal {
public:
    WavEchoSignal(std::string path, WavFile file, const Pcm16WavLayout& layout)
        : path_(std::move(path)),
          file_(std::move(file)),
          layout_(layout),
          resampler_(layout.frameCount, layout.sampleRate) {}

    size_t length() const override { return static_cast<size_t>(resampler_.output_length()); }

    // Returns fewer samples than asked for only once the file's frames are used up.
    common::Result<size_t> read(std::span<float> out) override {
        size_t done = 0;
        while (done < out.size()) {
            if (ready_next_ == ready_.size()) {
                ready_.clear();
                ready_next_ = 0;
                // No more than asked for, so that small reads stay small.
                const auto count = static_cast<size_t>(std::min<uint64_t>(
                    {out.size() - done, DECODE_FRAMES, layout_.frameCount - next_frame_}));
                // Samples are still wanted, so zero means that no frames are left.
                if (count == 0) break;
                decoded_.resize(count);
                const common::Status read = file_.read_frames(layout_, next_frame_, decoded_);
                if (!read.ok()) return read.error().context("failed to read " + path_);
                // Advanced only after a successful read, to stay in step with what the resampler
                // received.
                next_frame_ += count;
                resampler_.push(decoded_, ready_);
                // The frames may have completed no output: a one-sample read at 48 kHz decodes one
                // frame at a time and needs three rounds. At 8 kHz, 100 frames can complete 198
                // outputs, and the surplus waits in ready_.
                continue;
            }
            const size_t count = std::min(out.size() - done, ready_.size() - ready_next_);
            std::copy_n(ready_.begin() + static_cast<ptrdiff_t>(ready_next_), count,
                        out.begin() + static_cast<ptrdiff_t>(done));
            ready_next_ += count;
            done += count;
        }
        return done;
    }

    common::Status rewind() override {
        next_frame_ = 0;
        // Without this, samples held from the old position would mix with the first frames.
        resampler_.reset();
        ready_.clear();
        ready_next_ = 0;
        return common::Ok{};
    }

private:
    std::string path_;
    WavFile file_;
    Pcm16WavLayout layout_;
    uint64_t next_frame_ = 0;
    EchoResampler resampler_;
    std::vector<float> decoded_;
    std::vector<float> ready_;  // resampled, from ready_next_ on not yet read
    size_t ready_next_ = 0;
};

}  // namespace

common::Result<std::unique_ptr<EchoSignal>> open_wav_for_echo(const std::string& path) {
    const std::string read_context = "failed to read " + path;
    auto file = WavFile::open(path, STT_MAX_WAV_FILE_BYTES);
    if (!file.ok()) return std::move(file).error().context(read_context);
    auto layout = read_pcm16_wav_layout(*file);
    if (!layout.ok()) {
        // Tells a file that could not be read from one whose contents are not acceptable.
        return std::move(layout).error().context(file->read_failed() ? read_context
                                                                     : "invalid WAV " + path);
    }
    return std::unique_ptr<EchoSignal>(
        std::make_unique<WavEchoSignal>(path, std::move(*file), *layout));
}

common::Result<std::vector<float>> load_wav_for_echo(const std::string& path) {
    QUORVEL_ASSIGN_OR_RETURN(const std::unique_ptr<EchoSignal> signal, open_wav_for_echo(path));
    std::vector<float> samples(signal->length());
    QUORVEL_ASSIGN_OR_RETURN(const size_t got, signal->read(samples));
    // Trims the vector to what was read, should the signal end early.
    samples.resize(got);
    return samples;
}

}  // namespace quorvel::stt
