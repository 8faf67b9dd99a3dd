/*
 * Builds the JSON object that describes a meeting, turns it into text and reads it back. A short
 * form holds what is known at the start; the full form adds the configuration, the capture metrics
 * and the outcome of the stop. Writing the final form builds the new object first, fills in keys
 * that only the earlier file has when the meeting was resumed, and then replaces the file. Reading
 * is forgiving: text that can't be read or used gives an empty object instead of an error, so
 * callers need no failure path for it.
 */
#include "lib/meeting/meeting_metadata.h"

#include <chrono>

#include "lib/audio/track_mix.h"
#include "lib/meeting/artifact_paths.h"
#include "lib/meeting/meeting_file_read.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/unicode_text.h"
#include "quorvel/common/utc_time.h"

namespace quorvel::host {

namespace {

using common::JsonValue;

// The mix gains are the 32-bit floats the mix uses, recorded as their 64-bit
// widening (1.4f is written 1.399999976158142).

constexpr std::string_view SILENT_MICROPHONE_WARNING =
    "Microphone input delivered buffers, but every sample was zero. Check macOS Microphone "
    "permission for the app launching Quorvel and the selected input device.";
// First note of a meeting whose stop reported no failure; a failure text takes its place.
constexpr std::string_view COMPLETED_NOTE = "Tarn native capture host completed.";
// The word the host's other records use for a step that failed (the
// chunk ledger's status).
constexpr const char* FAILED_LABELLING_STATUS = "failed";

JsonValue artifact_names() {
    JsonValue names = JsonValue::array();
    for (const std::string_view name : ARTIFACT_NAMES) names.push_back(name);
    return names;
}

// An absent text still yields a value, so the key is present in the metadata either way.
JsonValue string_or_null(const std::optional<std::string>& text) {
    return text ? JsonValue(*text) : JsonValue();
}

// Warns only when samples arrived and all were silent: 48000 samples with no nonzero one and a
// peak of 0 give the warning, while a count of 0 gives none, since nothing was delivered to judge.
// The returned view points at a constant, so it stays valid after the call.
std::optional<std::string_view> microphone_warning(const CaptureMetrics& metrics) {
    if (metrics.microphoneSampleCount != 0 && metrics.microphoneNonzeroSampleCount == 0 &&
        metrics.microphonePeakAmplitude == 0) {
        return SILENT_MICROPHONE_WARNING;
    }
    return std::nullopt;
}

}  // namespace

// The final form sets each of these keys again, so in a resumed meeting none of these starting
// values is carried over from the earlier file.
MeetingMetadata initial_meeting_metadata(std::string_view title, std::string_view started_at) {
    MeetingMetadata metadata = JsonValue::object();
    metadata.set("artifactNames", artifact_names());
    metadata.set("recordingExported", false);
    metadata.set("startedAt", started_at);
    metadata.set("title", title);
    metadata.set("transcriptSegmentCount", uint64_t{0});
    return metadata;
}

// The end time is passed in rather than read from the clock here. A value in `stop_failure` has
// two effects: it becomes the first note, and it marks speaker labelling as failed unless
// labelling is disabled.
MeetingMetadata final_meeting_metadata(std::string_view title, std::string_view started_at,
                                       const CaptureTranscriptionConfiguration& configuration,
                                       const CaptureMetrics& metrics,
                                       uint64_t transcript_segment_count, bool labelling_disabled,
                                       bool recording_exported,
                                       std::optional<std::string_view> stop_failure,
                                       std::string_view ended_at) {
    const auto warning = microphone_warning(metrics);
    JsonValue notes = JsonValue::array();
    // The outcome always comes first, followed by the microphone warning and the track write
    // warning when they apply, so the list has one to three entries.
    notes.push_back(stop_failure ? *stop_failure : COMPLETED_NOTE);
    if (warning) notes.push_back(*warning);
    if (const auto lost = track_write_warning(metrics)) notes.push_back(*lost);

    MeetingMetadata m = JsonValue::object();
    m.set("artifactNames", artifact_names());
    m.set("audioBufferCount", metrics.audioBufferCount);
    m.set("audioSampleCount", metrics.audioSampleCount);
    m.set("captureBackend", "tarn-coreaudio-host");
    m.set("chunkDurationSeconds", configuration.chunkDurationSeconds);
    m.set("emitPreviewSegments", configuration.emitPreviewSegments);
    m.set("endedAt", ended_at);
    m.set("masterMixGain", static_cast<double>(MASTER_MIX_GAIN));
    m.set("microphoneBufferCount", metrics.microphoneBufferCount);
    m.set("microphoneChannels", metrics.microphoneChannels);
    m.set("microphoneDeviceName", string_or_null(metrics.microphoneDeviceName));
    m.set("microphoneMixGain", static_cast<double>(MICROPHONE_MIX_GAIN));
    m.set("microphoneNonzeroSampleCount", metrics.microphoneNonzeroSampleCount);
    m.set("microphonePeakAmplitude", static_cast<int64_t>(metrics.microphonePeakAmplitude));
    m.set("microphoneRMSAmplitude", metrics.microphoneRmsAmplitude);
    m.set("microphoneSampleCount", metrics.microphoneSampleCount);
    m.set("microphoneSampleFormat", string_or_null(metrics.microphoneSampleFormat));
    m.set("microphoneSampleRate", metrics.microphoneSampleRate);
    // A fixed value, like the other literal zeros and falses below: no argument feeds it. Because
    // the key is set, a resumed meeting does not take over an older value for it.
    m.set("microphoneStartOffsetMilliseconds", uint64_t{0});
    // The same text also stands in the notes; this field lets a reader find it without searching
    // them.
    m.set("microphoneWarning", warning ? JsonValue(*warning) : JsonValue());
    m.set("notes", std::move(notes));
    m.set("previewBacklogExceeded", false);
    m.set("previewBacklogSeconds", configuration.previewBacklogSeconds);
    m.set("queueOverflowCount", uint64_t{0});
    m.set("recordingExported", recording_exported);
    m.set("speakerLabelingDurationMilliseconds", uint64_t{0});
    m.set("speakerLabelingProvider", labelling_disabled ? "none" : "source-only");
    // Disabled is tested first, so a failed stop with labelling turned off is recorded as
    // "disabled", not "failed".
    m.set("speakerLabelingStatus", labelling_disabled ? "disabled"
                                   : stop_failure     ? FAILED_LABELLING_STATUS
                                                      : "completed");
    m.set("speakerLabelingTimedOut", false);
    m.set("startedAt", started_at);
    m.set("systemMixGain", static_cast<double>(SYSTEM_MIX_GAIN));
    m.set("systemStartOffsetMilliseconds", uint64_t{0});
    m.set("title", title);
    m.set("transcriptSegmentCount", transcript_segment_count);
    m.set("transcriptionBackend", "local-stt-server-tarn");
    m.set("transcriptionModelIdentifier", configuration.modelIdentifier);
    m.set("transcriptionModelPath", configuration.modelPath);
    return m;
}

// Keys are sorted here, so the text does not depend on the order in which fields were set or
// merged in from an earlier file.
std::string serialize_meeting_metadata(const MeetingMetadata& metadata) {
    return common::to_json_string(metadata.sorted_keys(), common::JsonStyle::Pretty);
}

// A file past the bound is damaged, and adds nothing like any other.
MeetingMetadata load_metadata_object(const std::string& path) {
    // A file that can't be read, a missing one included, ends as an empty object, and the reason
    // is dropped.
    auto text = read_meeting_file(path);
    if (!text.ok()) return JsonValue::object();
    return parse_metadata_object(*text);
}

// The bytes must be valid UTF-8, parse as JSON and have an object at the top. Text such as "[]"
// parses but fails the last test, so callers can rely on getting an object.
MeetingMetadata parse_metadata_object(std::string_view bytes) {
    if (!common::is_valid_utf8(bytes)) return JsonValue::object();
    auto value = common::parse_json_value(bytes);
    if (!value.ok() || !value->is_object()) return JsonValue::object();
    return std::move(value).value();
}

// Gives nothing when the value is not an object, the key is missing or it holds something other
// than a string. The text is returned as a string of its own, so it may outlive `metadata`.
std::optional<std::string> find_metadata_started_at(const MeetingMetadata& metadata) {
    if (!metadata.is_object()) return std::nullopt;
    const JsonValue* started_at = metadata.find("startedAt");
    if (started_at == nullptr || !started_at->is_string()) return std::nullopt;
    return started_at->as_string();
}

// `metadata_path` is both the source of the earlier fields and the target, so the old content must
// be loaded before the file is replaced. The returned status is that of the replacement; trouble
// reading the old file does not show in it.
common::Status write_final_metadata(std::string_view title, std::string_view started_at,
                                    const CaptureTranscriptionConfiguration& configuration,
                                    const std::string& metadata_path, bool resumed,
                                    const CaptureMetrics& metrics,
                                    uint64_t transcript_segment_count, bool labelling_disabled,
                                    bool recording_exported,
                                    std::optional<std::string_view> stop_failure) {
    const std::string ended_at =
        common::format_rfc3339_utc_millis(std::chrono::system_clock::now());
    MeetingMetadata metadata =
        final_meeting_metadata(title, started_at, configuration, metrics, transcript_segment_count,
                               labelling_disabled, recording_exported, stop_failure, ended_at);
    if (resumed) {
        MeetingMetadata old = load_metadata_object(metadata_path);
        // New values win, and only keys the new object lacks are taken over: an old
        // {"title":"A","extra":1} keeps "extra" but not its title. The values can be moved out
        // because `old` is local and not used afterwards. An unreadable old file gives an empty
        // object, and the loop adds nothing.
        for (auto& [key, value] : old.as_object()) {
            if (metadata.find(key) == nullptr) metadata.set(key, std::move(value));
        }
    }
    return common::replace_whole_file(metadata_path, serialize_meeting_metadata(metadata));
}

}  // namespace quorvel::host
