#pragma once

#include <whisper.h>

// The recogniser's own whisper_full parameters with a fixed language: what a
// bare call on the whole buffer is measured with.
inline whisper_full_params bare_whisper_params() {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 5;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = "en";
    params.detect_language = false;
    return params;
}
