/*
 * Opens a PCM16 WAV file, finds its samples by walking the chunks through positioned reads, and
 * decodes them on demand. The stream keeps the descriptor and layout from open(), and each read()
 * continues at next_frame_.
 */
#include "main/audio/wav_stream_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_io.h"

namespace quorvel::stt {

namespace {

// Bytes decoded per read of the file.
constexpr size_t READ_BYTES = 256 * 1024;

}  // namespace

common::Result<Pcm16WavStream> Pcm16WavStream::open(const std::string& path,
                                                    WavStreamFailure& failure) {
    // Set before the first return, so early errors count as Read; only a failed walk without a
    // read error changes it to Format.
    failure = WavStreamFailure::Read;
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd fd, common::open_regular_file(path));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return common::Error::from_errno(errno);

    // A read error during the walk is the file's failure, not its format's.
    std::optional<common::Error> read_error;
    const int descriptor = fd.get();
    auto layout = parse_pcm16_wav_layout(
        static_cast<uint64_t>(info.st_size),
        [descriptor, &read_error](uint64_t offset, std::span<uint8_t> out) -> common::Status {
            common::Status read = common::pread_exact(descriptor, offset, out);
            if (!read.ok()) read_error = read.error();
            return read;
        });
    if (!layout.ok()) {
        if (read_error) return *read_error;
        failure = WavStreamFailure::Format;
        return std::move(layout).error();
    }
    return Pcm16WavStream(std::move(fd), *layout);
}

common::Result<size_t> Pcm16WavStream::read(std::span<float> out) {
    const size_t frame_bytes = size_t{layout_.channels} * 2;
    // Stereo frames of 4 bytes give 65536 per read. The walk refuses zero channels, so the
    // division is defined.
    const size_t frames_per_read = std::max<size_t>(READ_BYTES / frame_bytes, 1);
    size_t done = 0;
    while (done < out.size() && next_frame_ < layout_.frames) {
        const auto count = static_cast<size_t>(
            std::min<uint64_t>({out.size() - done, layout_.frames - next_frame_, frames_per_read}));
        // The buffer is a member so that its memory is reused between reads.
        bytes_.resize(count * frame_bytes);
        QUORVEL_TRY(
            common::pread_exact(fd_.get(), layout_.dataOffset + next_frame_ * frame_bytes, bytes_));
        decode_pcm16_frames(bytes_, layout_.channels, out.data() + done);
        done += count;
        // Advances only after decoding, so a failed read leaves the position at the start of the
        // piece that failed.
        next_frame_ += count;
    }
    return done;
}

}  // namespace quorvel::stt
