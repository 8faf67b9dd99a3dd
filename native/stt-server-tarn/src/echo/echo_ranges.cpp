/*
 * Finds where the reference signal is active and which parts of the microphone signal that
 * concerns. RMS per chunk gives one flag each, and the flags then become widened, joined sample
 * ranges. The second step turns chunk indices into positions with ECHO_ACTIVITY_CHUNK_SAMPLES, so
 * its flags must have been made with that chunk size.
 */
#include "echo/echo_ranges.h"

#include <algorithm>
#include <cmath>

namespace quorvel::stt {

std::vector<bool> reference_activity_flags(std::span<const float> signal, size_t chunk) {
    std::vector<bool> flags;
    // Rounds up to count a partial last chunk: 3300 samples in chunks of 1600 give 3. `chunk` must
    // not be 0.
    flags.reserve((signal.size() + chunk - 1) / chunk);
    for (size_t start = 0; start < signal.size(); start += chunk) {
        const auto piece = signal.subspan(start, std::min(chunk, signal.size() - start));
        float sum = 0.0f;
        for (float s : piece) sum += s * s;
        // Dividing by the piece's own size keeps a short last chunk from looking quieter than it
        // is.
        flags.push_back(std::sqrt(sum / static_cast<float>(piece.size())) >= ECHO_ACTIVITY_MIN_RMS);
    }
    return flags;
}

std::vector<EchoRange> find_active_echo_ranges(const std::vector<bool>& flags, size_t mic_length) {
    std::vector<EchoRange> ranges;
    for (size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        // The comparison keeps the unsigned subtraction from wrapping for the first chunks.
        const size_t start = (i > ECHO_RANGE_WIDENING_CHUNKS ? i - ECHO_RANGE_WIDENING_CHUNKS : 0) *
                             ECHO_ACTIVITY_CHUNK_SAMPLES;
        const size_t end = std::min(
            (i + ECHO_RANGE_WIDENING_CHUNKS + 1) * ECHO_ACTIVITY_CHUNK_SAMPLES, mic_length);
        if (!ranges.empty() && start <= ranges.back().end) {
            // Ends never decrease as i grows, so the newer end can replace the old one without a
            // maximum.
            ranges.back().end = end;
        } else {
            ranges.push_back({start, end});
        }
    }
    return ranges;
}

}  // namespace quorvel::stt
