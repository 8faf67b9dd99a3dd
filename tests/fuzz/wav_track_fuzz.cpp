// The host's tolerant walk of a track file, over bytes in memory and over an
// open file holding the same bytes: both find the same layout, it lies
// within the file, and read_wav_track hands out exactly those bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "lib/audio/wav_track.h"
#include "quorvel/common/fd_io.h"
#include "quorvel/common/unique_fd.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const host::WavTrackLayout layout = host::locate_wav_track_data(bytes);
    FUZZ_CHECK(layout.sampleRate >= 1.0);
    if (layout.dataBytes > 0) {
        FUZZ_CHECK(layout.dataOffset <= size && layout.dataBytes <= size - layout.dataOffset);
    }
    FUZZ_CHECK(host::decode_pcm16_samples(bytes.subspan(0, size)).size() == size / 2);

    common::UniqueFd file(memfd_create("track", MFD_CLOEXEC));
    FUZZ_CHECK(file.valid());
    FUZZ_CHECK(common::write_all(file.get(), bytes).ok());
    auto from_file = host::locate_wav_track_data(file.get());
    FUZZ_CHECK(from_file.ok());
    FUZZ_CHECK(from_file->dataOffset == layout.dataOffset);
    FUZZ_CHECK(from_file->dataBytes == layout.dataBytes);
    FUZZ_CHECK(from_file->sampleRate == layout.sampleRate);

    auto track = host::read_wav_track("/proc/self/fd/" + std::to_string(file.get()));
    FUZZ_CHECK(track.ok());
    FUZZ_CHECK(track->sampleRate == layout.sampleRate);
    if (layout.dataBytes == 0) {
        FUZZ_CHECK(track->pcmBytes.empty());
    } else {
        const auto expected = bytes.subspan(layout.dataOffset, layout.dataBytes);
        FUZZ_CHECK(std::vector<uint8_t>(expected.begin(), expected.end()) == track->pcmBytes);
    }
    return 0;
}
