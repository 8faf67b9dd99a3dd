/*
 * Reads 16-bit PCM WAV files in bounded pieces and turns their frames into 16 kHz floats. WavFile
 * serves small reads from a cached window and large ones straight from the descriptor. read_frames
 * builds on read to decode a range of frames, and read_pcm16_wav_at_16k passes those frames in
 * order through a BlockResampler.
 */
#include "main/audio/wav_file_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "main/audio/block_resampler.h"
#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_io.h"

namespace quorvel::stt {

namespace {

// Reads of up to this many bytes go through the window.
constexpr size_t WINDOW_BYTES = 64 * 1024;
// The bytes of samples decoded at a time (at least one frame).
constexpr size_t BLOCK_BYTES = 1024 * 1024;

}  // namespace

common::Result<WavFile> WavFile::open(const std::string& path, uint64_t max_bytes) {
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd fd, common::open_regular_file(path));
    // The size comes from the open descriptor, so it describes the very file that will be read. It
    // is not refreshed later.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return common::Error::from_errno(errno);
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > max_bytes) {
        return common::Error("file too large: " + std::to_string(size) + " bytes (max " +
                             std::to_string(max_bytes) + ")");
    }
    return WavFile(std::move(fd), size);
}

common::Status WavFile::read(uint64_t offset, std::span<uint8_t> out) {
    common::Status outcome;
    if (out.size() > WINDOW_BYTES) {
        outcome = common::pread_exact(fd_.get(), offset, out);
    } else {
        // On a miss the window restarts at the requested offset and is cut at the end of the file:
        // in a file of 100,000 bytes, a read at 90,000 loads 10,000. The requested range must lie
        // within size(), or the subtraction could wrap.
        if (offset < window_offset_ || offset + out.size() > window_offset_ + window_.size()) {
            window_.resize(static_cast<size_t>(std::min<uint64_t>(WINDOW_BYTES, size_ - offset)));
            window_offset_ = offset;
            outcome = common::pread_exact(fd_.get(), offset, window_);
            // Drops the partly filled window, so that a later read cannot take its bytes for file
            // contents.
            if (!outcome.ok()) window_.clear();
        }
        if (outcome.ok()) {
            std::memcpy(out.data(), window_.data() + (offset - window_offset_), out.size());
        }
    }
    if (!outcome.ok()) read_failed_ = true;
    return outcome;
}

common::Status WavFile::read_frames(const Pcm16WavLayout& layout, uint64_t first_frame,
                                    std::span<float> out) {
    const size_t frame_bytes = size_t{layout.channels} * 2;
    // Stereo frames take 4 bytes, giving 262,144 frames a block. The channel count must not be
    // zero, as it divides here.
    const size_t block_frames = std::max<size_t>(1, BLOCK_BYTES / frame_bytes);
    for (size_t done = 0; done < out.size();) {
        const size_t count = std::min(block_frames, out.size() - done);
        frame_bytes_.resize(count * frame_bytes);
        QUORVEL_TRY(read(layout.dataOffset + (first_frame + done) * frame_bytes, frame_bytes_));
        decode_pcm16_frames(frame_bytes_, layout.channels, out.subspan(done, count));
        done += count;
    }
    return common::Ok{};
}

common::Result<std::vector<float>> read_pcm16_wav_at_16k(WavFile& file,
                                                         const Pcm16WavLayout& layout) {
    BlockResampler resampler(layout.sampleRate, layout.frameCount);
    std::vector<float> out;
    try {
        // Reserving the full length up front reports a lack of memory before any frame is read,
        // and spares feed from reallocating as it appends.
        out.reserve(static_cast<size_t>(resampler.output_length()));
    } catch (const std::bad_alloc&) {
        return common::Error("not enough memory for " + std::to_string(resampler.output_length()) +
                             " samples at 16 kHz");
    }
    // The same block size as in read_frames, so each pass below costs one read.
    const size_t block_frames = std::max<size_t>(1, BLOCK_BYTES / (size_t{layout.channels} * 2));
    std::vector<float> frames(block_frames);
    for (uint64_t done = 0; done < layout.frameCount;) {
        const auto count =
            static_cast<size_t>(std::min<uint64_t>(block_frames, layout.frameCount - done));
        const std::span<float> decoded(frames.data(), count);
        QUORVEL_TRY(file.read_frames(layout, done, decoded));
        resampler.feed(decoded, out);
        done += count;
    }
    return out;
}

}  // namespace quorvel::stt
