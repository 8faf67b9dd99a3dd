#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "main/audio/wav_layout.h"
#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::stt {

// A regular file read in place as a WavByteSource. Small reads (chunk
// headers) come through a window, so that walking many small chunks takes
// few system calls.
class WavFile final : public WavByteSource {
public:
    // Opens `path` as common::open_regular_file does; a file of more than
    // `max_bytes` is refused ("file too large: {} bytes (max {})"). Errors are
    // the operating system's otherwise, without added context.
    static common::Result<WavFile> open(const std::string& path, uint64_t max_bytes);

    uint64_t size() const override { return size_; }
    common::Status read(uint64_t offset, std::span<uint8_t> out) override;

    // Whether a read has failed: an error of the layout is then the file's.
    bool read_failed() const { return read_failed_; }

    // Decodes out.size() frames of `layout` from frame `first_frame` on, as
    // decode_pcm16_frames does, reading a bounded block of bytes at a time.
    // The frames lie within layout.frameCount. Errors are read's.
    common::Status read_frames(const Pcm16WavLayout& layout, uint64_t first_frame,
                               std::span<float> out);

private:
    WavFile(common::UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}

    common::UniqueFd fd_;
    uint64_t size_ = 0;
    std::vector<uint8_t> window_;
    uint64_t window_offset_ = 0;
    bool read_failed_ = false;
    std::vector<uint8_t> frame_bytes_;  // read_frames' block
};

// The layout's frames, read from `file` in blocks and resampled to 16 kHz
// (as resample_to_16k does) straight into one buffer sized from the frame
// count: the only memory that grows with the file. Errors: the file's read
// errors ("unexpected end of file" when it has shrunk), and "not enough
// memory for {} samples at 16 kHz".
common::Result<std::vector<float>> read_pcm16_wav_at_16k(WavFile& file,
                                                         const Pcm16WavLayout& layout);

}  // namespace quorvel::stt
