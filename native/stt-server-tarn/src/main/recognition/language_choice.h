#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/common/result.h"

struct whisper_context;

namespace quorvel::stt {

// English wins over Korean when its share of the two probabilities reaches
// this value.
inline constexpr float ENGLISH_SHARE_THRESHOLD = 0.7f;
inline constexpr int LANGUAGE_DETECTION_THREADS = 4;

// Ordered language codes to choose among per piece; none means the
// configured language is fixed.
using LanguageCandidates = std::optional<std::vector<std::string>>;

// "", "auto" and "auto:<list>" (after trimming) give candidates; anything
// else is a fixed language. Case-sensitive.
LanguageCandidates parse_language_spec(std::string_view language);

// The trimmed items of a comma-separated list that are exactly "ko" or
// "en", in order, duplicates kept.
std::vector<std::string> filter_language_candidates(std::string_view list);

// The decision among detected probabilities. `probabilities[i]` belongs to
// `candidates[i]` and is absent when the library does not know that
// language. `candidates` must not be empty.
std::string pick_candidate_language(const std::vector<std::string>& candidates,
                                    const std::vector<std::optional<float>>& probabilities);

// The language to recognise a piece in: the configured one when fixed, else
// the candidate picked from whisper.cpp's language detection on the piece,
// run on a state of its own.
common::Result<std::string> choose_piece_language(whisper_context* context,
                                                  std::span<const float> piece_samples,
                                                  const LanguageCandidates& candidates,
                                                  const std::string& configured_language);

}  // namespace quorvel::stt
