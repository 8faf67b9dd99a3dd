#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "main/audio/wav_reader.h"
#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::stt {

// What kept a WAV file from opening: the file itself, or what it holds.
enum class WavStreamFailure { Read, Format };

// The mono samples of a PCM16 WAV file, decoded piece by piece from an open
// descriptor: the values read_pcm16_wav gives, without holding the file.
class Pcm16WavStream {
public:
    // Opens `path` as a regular file and reads its layout. On failure,
    // `failure` says whether reading the file (the operating system's error)
    // or its contents (read_pcm16_wav's messages) failed.
    static common::Result<Pcm16WavStream> open(const std::string& path, WavStreamFailure& failure);

    const Pcm16WavLayout& layout() const { return layout_; }

    // Decodes the next frames into `out`: as many as it holds, fewer only
    // at the end. A file that ends before its frames do fails with
    // "unexpected end of file"; other errors are the operating system's.
    common::Result<size_t> read(std::span<float> out);

    // Goes back to the first frame.
    void rewind() { next_frame_ = 0; }

private:
    Pcm16WavStream(common::UniqueFd fd, Pcm16WavLayout layout)
        : fd_(std::move(fd)), layout_(layout) {}

    common::UniqueFd fd_;
    Pcm16WavLayout layout_;
    uint64_t next_frame_ = 0;
    std::vector<uint8_t> bytes_;
};

}  // namespace quorvel::stt
