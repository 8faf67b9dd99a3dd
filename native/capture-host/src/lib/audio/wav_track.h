#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::host {

using common::WAV_HEADER_BYTES;

// A track as read back: the data chunk's bytes, undecoded, and its rate.
struct WavTrack {
    std::vector<uint8_t> pcmBytes;
    double sampleRate = 48000.0;  // at least 1
};

// Where a track's samples lie in its file, found by the tolerant walk of
// read_wav_track; lets callers stream a track instead of loading it.
struct WavTrackLayout {
    uint64_t dataOffset = 0;
    uint64_t dataBytes = 0;
    double sampleRate = 48000.0;
};

// The header field for a rate: rounded half away from zero, clamped to
// 0..2^32-1, with NaN giving 0.
uint32_t wav_rate_field(double sample_rate);

// Writes the 44-byte track header at the descriptor's position as thirteen
// complete writes, one per field; the first failure ends it. Neither seeks
// nor syncs. A length past 32 bits is stated as "to the end of the file".
common::Status write_wav_header(int fd, uint64_t dataBytes, double sampleRate);

// The tolerant walk of read_wav_track over a file held in memory. Never
// fails: short, damaged and foreign files fall back to "everything after
// the 44 header bytes".
WavTrackLayout locate_wav_track_data(std::span<const uint8_t> whole_file);

// The same walk over an open file, reading only the headers it needs.
common::Result<WavTrackLayout> locate_wav_track_data(int fd);

// Reads the whole file; only an unreadable file is an error.
common::Result<WavTrack> read_wav_track(const std::string& path);

// Whole samples over the rate, from the headers alone (a track can be hours
// long); 0 for an unreadable track or a link in its place, and never NaN or
// below 0.
double wav_track_duration_seconds(const std::string& path);

// Little-endian sample pairs; a trailing odd byte is ignored.
std::vector<int16_t> decode_pcm16_samples(std::span<const uint8_t> bytes);

}  // namespace quorvel::host
