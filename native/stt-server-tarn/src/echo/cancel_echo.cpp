#include "echo/cancel_echo.h"

#include <vector>

#include "echo/echo_delay.h"
#include "echo/echo_model.h"
#include "echo/echo_output.h"
#include "echo/echo_ranges.h"
#include "echo/echo_suppressor.h"
#include "echo/echo_wav_input.h"
#include "main/audio/sample_rate.h"

namespace quorvel::stt {

common::Result<EchoReport> cancel_echo(const std::string& microphone_path,
                                       const std::string& reference_path,
                                       const std::string& output_path) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<float> mic, load_wav_for_echo(microphone_path));
    QUORVEL_ASSIGN_OR_RETURN(const std::vector<float> ref, load_wav_for_echo(reference_path));

    const DelayEstimate delay = estimate_echo_delay(mic, ref);
    if (!delay.applied) return EchoReport{};

    const std::vector<float> aligned =
        delay_reference_signal(ref, delay.medianLag - ECHO_REFERENCE_LEAD_SAMPLES, mic.size());
    const std::vector<EchoRange> ranges = find_active_echo_ranges(
        reference_activity_flags(aligned, ECHO_ACTIVITY_CHUNK_SAMPLES), mic.size());

    auto mask_model = load_echo_model(embedded_echo_mask_model());
    if (!mask_model.ok())
        return std::move(mask_model).error().context("failed to load echo model 1");
    auto time_model = load_echo_model(embedded_echo_time_model());
    if (!time_model.ok())
        return std::move(time_model).error().context("failed to load echo model 2");

    // The output is the microphone signal with each cleaned range blended in
    // place. Ranges neither overlap nor touch, so every range still reads
    // microphone samples that no blend has changed.
    std::vector<float>& output = mic;
    size_t processed = 0;
    const std::span<const float> aligned_view(aligned);
    for (const EchoRange& range : ranges) {
        const size_t length = range.end - range.start;
        QUORVEL_ASSIGN_OR_RETURN(
            const std::vector<float> cleaned,
            run_echo_models_on_range(std::span<const float>(mic).subspan(range.start, length),
                                     aligned_view.subspan(range.start, length), *mask_model,
                                     *time_model));
        blend_processed_range(output, range.start, cleaned);
        processed += length;
    }

    QUORVEL_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, encode_echo_wav(output));
    QUORVEL_TRY(write_echo_output(output_path, bytes));

    EchoReport report;
    report.applied = true;
    report.lagMilliseconds = static_cast<double>(delay.medianLag) * 1000.0 / STT_SAMPLE_RATE;
    report.matchingWindows = delay.matchingWindows;
    report.peakCorrelation = delay.bestPeak;
    report.processedSeconds = static_cast<double>(processed) / STT_SAMPLE_RATE;
    return report;
}

}  // namespace quorvel::stt
