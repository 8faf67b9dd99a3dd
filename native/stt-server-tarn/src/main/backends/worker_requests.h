#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "main/protocol/transcription_configuration.h"

namespace quorvel::stt {

// A request for the worker child: its id and its compact JSON payload,
// with keys in ascending byte order.
struct WorkerRequest {
    std::string id;
    std::string payload;
};

// "worker-{n}"
std::string worker_request_id(uint64_t number);

WorkerRequest build_worker_prepare_model_request(uint64_t number,
                                                 const TranscriptionConfiguration& configuration);
WorkerRequest build_worker_reset_runtime_request(uint64_t number);
WorkerRequest build_worker_transcribe_file_request(uint64_t number, const std::string& file_path,
                                                   const TranscriptionConfiguration& configuration,
                                                   bool is_preview,
                                                   double chunk_start_time_seconds);
// Samples are written as the shortest decimals of their 64-bit widening, so
// the worker reads back the exact 32-bit values; non-finite samples are sent
// as 0.0, since the worker could not read them back.
WorkerRequest build_worker_transcribe_chunk_request(
    uint64_t number, std::span<const float> samples, double sample_rate,
    double chunk_start_time_seconds, const TranscriptionConfiguration& configuration);

}  // namespace quorvel::stt
