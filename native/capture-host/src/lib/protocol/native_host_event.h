#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/protocol/artifact_bundle.h"
#include "lib/protocol/capture_metrics.h"
#include "lib/protocol/host_output.h"
#include "lib/protocol/transcript_segment.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

struct TranscriptionProgress {
    double processedSeconds = 0.0;
    double totalSeconds = 0.0;
    double percentage = 0.0;  // a fraction from 0.0 to 1.0

    bool operator==(const TranscriptionProgress&) const = default;
};

// One event line; `kind` says which of the optional members it carries
// ("stateChanged", "artifactBundlePrepared", "transcriptionSegment",
// "transcriptionProgress", "finished").
struct NativeHostEvent {
    std::string kind;
    std::optional<ArtifactBundle> artifactBundle;
    std::optional<std::string> state;
    std::optional<std::string> detail;
    std::optional<CaptureMetrics> metrics;
    std::optional<TranscriptSegment> transcriptionSegment;
    std::optional<TranscriptionProgress> transcriptionProgress;
    std::optional<std::string> errorMessage;

    bool operator==(const NativeHostEvent&) const = default;
};

void write_transcription_progress(common::JsonWriter& writer,
                                  const TranscriptionProgress& progress);
// The whole {"type":"event","event":{...}} object.
void write_native_host_event(common::JsonWriter& writer, const NativeHostEvent& event);

// Writes the event as one line and flushes; returns the write error.
common::Status write_host_event(HostOutput& output, const NativeHostEvent& event);

// A "stateChanged" event with only `state` and `detail`.
common::Status emit_state_changed(HostOutput& output, std::string_view state,
                                  std::string_view detail);

}  // namespace quorvel::host
