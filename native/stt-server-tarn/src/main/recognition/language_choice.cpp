/*
 * Decides which language a piece of audio is recognised in. A language setting is parsed either
 * into candidates or into none, which means the language is fixed. For candidates, whisper.cpp's
 * detection scores the piece and the candidates' probabilities go to the final pick, where Korean
 * and English are weighed by share and other sets by highest score. Parsing never yields an empty
 * candidate list, and the fallbacks that take the first candidate depend on that.
 */
#include "main/recognition/language_choice.h"

#include <whisper.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "main/recognition/recognition_threads.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::stt {

namespace {

// The order matters: "ko" comes first and is therefore the answer when no candidate has a score.
std::vector<std::string> default_candidates() { return {"ko", "en"}; }

// Key whose integer order is the IEEE 754 total order of the floats.
int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<int32_t>(value);
    // For a negative float the shifted sign gives the mask 0x7FFFFFFF, which flips all bits but
    // the sign, so larger magnitudes rank lower; for others the mask is 0. Thus -0.0 maps to -1,
    // just below 0.0 at 0, and a positive NaN ranks above infinity.
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

struct StateDeleter {
    void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

std::vector<std::string> filter_language_candidates(std::string_view list) {
    std::vector<std::string> kept;
    size_t begin = 0;
    while (true) {
        const size_t comma = list.find(',', begin);
        const std::string_view item = common::trim_unicode_whitespace(list.substr(
            begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
        if (item == "ko" || item == "en") kept.emplace_back(item);
        if (comma == std::string_view::npos) break;
        // After a trailing comma this equals the list's size, which substr accepts; the empty item
        // it gives is then dropped.
        begin = comma + 1;
    }
    return kept;
}

LanguageCandidates parse_language_spec(std::string_view language) {
    const std::string_view s = common::trim_unicode_whitespace(language);
    if (s.empty() || s == "auto") return default_candidates();
    // The size check keeps s[4] in range. "auto:" passes with an empty list and ends in the
    // defaults, while "autoko" fails the colon test and counts as a fixed language.
    if (s.size() > 4 && s.starts_with("auto") && s[4] == ':') {
        std::vector<std::string> kept = filter_language_candidates(s.substr(5));
        if (kept.empty()) return default_candidates();
        return kept;
    }
    return std::nullopt;
}

std::string pick_candidate_language(const std::vector<std::string>& candidates,
                                    const std::vector<std::optional<float>>& probabilities) {
    std::optional<float> korean;
    std::optional<float> english;
    std::optional<size_t> best;
    for (size_t i = 0; i < candidates.size() && i < probabilities.size(); ++i) {
        if (!probabilities[i]) continue;
        const float p = *probabilities[i];
        // Only the first score of each language enters the share: "ko", "en", "ko" with 0.1, 0.6,
        // 0.9 gives 0.6 / 0.7, about 0.86, so English wins despite the 0.9.
        if (candidates[i] == "ko" && !korean) korean = p;
        if (candidates[i] == "en" && !english) english = p;
        // `>=` so that the later of equal candidates wins.
        if (!best || total_order_key(p) >= total_order_key(*probabilities[*best])) best = i;
    }
    if (!best) return candidates.front();
    if (korean && english) {
        const float sum = *korean + *english;
        const float share = *english / sum;
        // Scores of 0.2 for "ko" and 0.6 for "en" give a share of 0.75 and English; 0.3 and 0.6
        // give 0.67 and Korean. If both are zero or one is NaN, the share is NaN, the comparison
        // is false and Korean wins.
        return (share >= ENGLISH_SHARE_THRESHOLD && sum > 0.0f) ? "en" : "ko";
    }
    return candidates[*best];
}

common::Result<std::string> choose_piece_language(whisper_context* context,
                                                  std::span<const float> piece_samples,
                                                  const LanguageCandidates& candidates,
                                                  const std::string& configured_language) {
    // Returned before the context is touched, and exactly as configured, spaces included.
    if (!candidates) return configured_language;

    const int detection_threads = recognition_threads(LANGUAGE_DETECTION_THREADS);
    // Freed on every path, errors included.
    std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(context));
    if (!state) return common::Error("whisper.cpp returned a null state");

    const int mel_code =
        whisper_pcm_to_mel_with_state(context, state.get(), piece_samples.data(),
                                      static_cast<int>(piece_samples.size()), detection_threads);
    if (mel_code != 0) {
        return common::Error(
            "whisper.cpp failed to compute mel spectrogram for language detection with code " +
            std::to_string(mel_code));
    }

    const int max_id = whisper_lang_max_id();
    if (max_id < 0) return candidates->front();

    // Language ids start at 0, so the array needs one slot more than the highest id.
    std::vector<float> probabilities(static_cast<size_t>(max_id) + 1, 0.0f);
    // Needs the mel spectrogram computed above in the same state. The returned id is the best of
    // all languages, not of the candidates, so only its sign is used.
    const int detected = whisper_lang_auto_detect_with_state(
        context, state.get(), 0, detection_threads, probabilities.data());
    if (detected < 0) {
        return common::Error("whisper.cpp failed to detect language with code " +
                             std::to_string(detected));
    }

    std::vector<std::optional<float>> scored;
    scored.reserve(candidates->size());
    for (const std::string& candidate : *candidates) {
        const int id = whisper_lang_id(candidate.c_str());
        if (id < 0 || id > max_id) {
            // The empty entry keeps scores and candidates matched by index.
            scored.emplace_back(std::nullopt);
        } else {
            scored.emplace_back(probabilities[static_cast<size_t>(id)]);
        }
    }
    return pick_candidate_language(*candidates, scored);
}

}  // namespace quorvel::stt
