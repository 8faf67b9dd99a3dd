/*
 * Builds the JSON requests sent to the worker child. Each builder derives the id from the caller's
 * number, opens a JsonWriter on an empty payload string, writes the members one after another, and
 * passes id and payload to finish. The order of the writer calls is the order of the keys, so a
 * new member has to be inserted at its sorted place. Sample arrays first pass through a filter
 * that replaces values JSON cannot express.
 */
#include "main/backends/worker_requests.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "main/protocol/request_envelope.h"
#include "main/protocol/stt_frames.h"
#include "main/protocol/transcription_configuration.h"
#include "main/sessions/session_chunker.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/json_writer.h"

namespace quorvel::stt {

namespace {

using common::JsonWriter;

// A session's longest job fits the worker's frame with every sample in its
// longest form and its comma, beside a configuration as long as a client's
// start_session could carry and the members always written.
static_assert(MAX_STREAMING_JOB_SAMPLES * (STT_WORKER_SAMPLE_MAX_CHARACTERS + 1) +
                  common::STT_FRAME_MAX_BYTES + STT_WORKER_FRAME_FIXED_ROOM_BYTES <=
              STT_WORKER_FRAME_MAX_BYTES);

// Adds one member to the object the caller has open, so the call has to sit where "configuration"
// sorts: after "command" and before "filePath" or "id".
void write_configuration(JsonWriter& writer, const TranscriptionConfiguration& configuration) {
    writer.key("configuration");
    common::write_json_value(writer, transcription_configuration_to_json_value(configuration));
}

// JSON has no form for a non-finite number, and the worker refuses a frame
// whose samples hold `null`, which ends it for the rest of the run. Such
// samples are sent as silence instead.
std::span<const float> finite_samples(std::span<const float> samples, std::vector<float>& copy) {
    // Scanning first spares the copy in the usual case; the result then views the caller's own
    // samples. An empty span counts as finite and comes back as it is.
    if (std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); })) {
        return samples;
    }
    // The buffer belongs to the caller because the returned span points into it and has to outlive
    // this function.
    copy.assign(samples.begin(), samples.end());
    for (float& s : copy) {
        // Replaced in place rather than dropped, so the sample count, and with it the timing, is
        // kept: {0.5, NaN, inf} becomes {0.5, 0, 0}.
        if (!std::isfinite(s)) s = 0.0f;
    }
    return copy;
}

// Comes last in each builder: the writer was set up on the payload string that is moved away here.
WorkerRequest finish(std::string id, std::string payload) {
    return WorkerRequest{std::move(id), std::move(payload)};
}

}  // namespace

// Every builder writes its keys in ascending byte order.

std::string worker_request_id(uint64_t number) { return "worker-" + std::to_string(number); }

WorkerRequest build_worker_prepare_model_request(uint64_t number,
                                                 const TranscriptionConfiguration& configuration) {
    // Needed twice, inside the payload and beside it in the returned struct, so it is moved only
    // after it has been written.
    std::string id = worker_request_id(number);
    std::string payload;
    JsonWriter writer(payload);
    writer.begin_object().key("command").string_value("prepare_model");
    write_configuration(writer, configuration);
    writer.key("id").string_value(id).key("version").int_value(LOCAL_STT_PROTOCOL_VERSION);
    writer.end_object();
    return finish(std::move(id), std::move(payload));
}

WorkerRequest build_worker_reset_runtime_request(uint64_t number) {
    std::string id = worker_request_id(number);
    std::string payload;
    JsonWriter writer(payload);
    writer.begin_object()
        .key("command")
        .string_value("reset_runtime")
        .key("id")
        .string_value(id)
        .key("version")
        .int_value(LOCAL_STT_PROTOCOL_VERSION)
        .end_object();
    return finish(std::move(id), std::move(payload));
}

// The preview flag and start time are written even when they are false and 0.0.
WorkerRequest build_worker_transcribe_file_request(uint64_t number, const std::string& file_path,
                                                   const TranscriptionConfiguration& configuration,
                                                   bool is_preview,
                                                   double chunk_start_time_seconds) {
    std::string id = worker_request_id(number);
    std::string payload;
    JsonWriter writer(payload);
    writer.begin_object()
        .key("chunkStartTimeSeconds")
        .f64_value(chunk_start_time_seconds)
        .key("command")
        .string_value("transcribe_file");
    write_configuration(writer, configuration);
    writer.key("filePath")
        .string_value(file_path)
        .key("id")
        .string_value(id)
        .key("isPreview")
        .bool_value(is_preview)
        .key("version")
        .int_value(LOCAL_STT_PROTOCOL_VERSION)
        .end_object();
    return finish(std::move(id), std::move(payload));
}

WorkerRequest build_worker_transcribe_chunk_request(
    uint64_t number, std::span<const float> samples, double sample_rate,
    double chunk_start_time_seconds, const TranscriptionConfiguration& configuration) {
    std::string id = worker_request_id(number);
    // Stays empty unless a sample is non-finite. It is declared out here so that it lives until
    // the writer has read the span that may point into it.
    std::vector<float> finite_copy;
    std::string payload;
    // About 20 bytes per widened sample.
    payload.reserve(512 + samples.size() * 21);
    JsonWriter writer(payload);
    writer.begin_object()
        .key("chunkStartTimeSeconds")
        .f64_value(chunk_start_time_seconds)
        .key("command")
        .string_value("transcribe_chunk");
    write_configuration(writer, configuration);
    // The rate goes out as given, beside samples that are not resampled here.
    writer.key("id")
        .string_value(id)
        .key("pcmSamples")
        .f32_array_as_f64(finite_samples(samples, finite_copy))
        .key("sampleRate")
        .f64_value(sample_rate)
        .key("version")
        .int_value(LOCAL_STT_PROTOCOL_VERSION)
        .end_object();
    return finish(std::move(id), std::move(payload));
}

}  // namespace quorvel::stt
