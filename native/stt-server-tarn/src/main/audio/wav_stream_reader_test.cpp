/*
 * Checks that Pcm16WavStream gives the samples read_pcm16_wav gives for the same bytes, whatever
 * the piece length, and that its failures are sorted into reading and format. The files are built
 * by local helpers, written to a scratch directory and opened from there. One stream serves
 * several passes, with rewind() before each. The last test shortens a file after it was opened,
 * when the layout is already fixed.
 */
#include "main/audio/wav_stream_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "main/audio/wav_reader.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::stt {
namespace {

using Bytes = std::vector<uint8_t>;
using common::testing_support::ScratchDirectory;

// Low byte first, as RIFF stores its numbers: 0x1234 becomes 34 12.
void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A given size replaces only the stated one; the body and its padding still follow the real
// length. This is how a chunk can claim 1000 bytes and hold 4.
Bytes chunk(const std::string& id, const Bytes& body, std::optional<uint32_t> size = {}) {
    Bytes out(id.begin(), id.end());
    put_u32(out, size.value_or(static_cast<uint32_t>(body.size())));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2 == 1) out.push_back(0);
    return out;
}

// The tag is 1 for PCM; another value gives a well-formed chunk that is refused only after the
// walk.
Bytes fmt(uint16_t channels, uint32_t rate, uint16_t tag = 1) {
    Bytes body;
    put_u16(body, tag);
    put_u16(body, channels);
    put_u32(body, rate);
    put_u32(body, rate * channels * 2);
    put_u16(body, static_cast<uint16_t>(channels * 2));
    put_u16(body, 16);
    return chunk("fmt ", body);
}

// The seed shifts where the sequence starts, so two data chunks in one file differ: seed 1 begins
// at 104729 % 65536 = 39193, which is -26343 as a signed sample.
Bytes pcm(size_t values, int seed) {
    Bytes body;
    for (size_t i = 0; i < values; ++i) {
        put_u16(body,
                static_cast<uint16_t>(static_cast<int16_t>((i * 7919 + seed * 104729) % 65536)));
    }
    return body;
}

// The RIFF size stays 0, so the RIFF seems to end at byte 8, before any data chunk. A data size of
// 0 is therefore read as running to the end of the file.
Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes out{'R', 'I', 'F', 'F'};
    put_u32(out, 0);
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

void write_file(const std::string& path, const Bytes& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before the test opens the file. Opening it also empties what an earlier case left at the
    // same path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Every sample of the stream, read `piece` frames at a time.
std::vector<float> read_all(Pcm16WavStream& stream, size_t piece) {
    std::vector<float> all;
    std::vector<float> part(piece);
    for (;;) {
        const auto got = stream.read(part);
        EXPECT_TRUE(got.ok()) << got.error().chain_text();
        // The expectation above does not stop the function, so a failed read has to end the loop
        // here. Zero frames means the end of the samples.
        if (!got.ok() || *got == 0) return all;
        // The last read may fill only the front of the buffer; what lies behind it is left from
        // the read before.
        all.insert(all.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(*got));
    }
}

TEST(Pcm16WavStream, GivesTheWholeFileReadersSamplesInAnyPieces) {
    ScratchDirectory dir("wav_stream_same");
    const Bytes list = chunk("LIST", Bytes(13, 'x'));  // odd body, padded
    // The three-channel case must skip the 10 frames of its first data chunk and give the 40000 of
    // the second. The odd value in the stereo case is half a frame and is dropped.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"mono", riff({fmt(1, 48000), chunk("data", pcm(70001, 1))})},
        {"stereo with a partial last frame and a chunk after the data",
         riff({fmt(2, 44100), list, chunk("data", pcm(2 * 5003 + 1, 2)), list})},
        {"the last of two data chunks",
         riff({fmt(3, 8000), chunk("data", pcm(30, 3)), chunk("data", pcm(3 * 40000, 4))})},
        {"data running to the end of the file",
         riff({fmt(1, 16000), chunk("data", pcm(90000, 5), 0)})},
        {"no data chunk", riff({fmt(1, 22050), list})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir.path() / "in.wav").string();
        write_file(path, c.file);
        const auto whole = read_pcm16_wav(c.file);
        ASSERT_TRUE(whole.ok()) << whole.error().chain_text();

        WavStreamFailure failure{};
        auto stream = Pcm16WavStream::open(path, failure);
        ASSERT_TRUE(stream.ok()) << stream.error().chain_text();
        EXPECT_EQ(stream->layout().sampleRate, whole->sampleRate);
        EXPECT_EQ(stream->layout().frames, whole->samples.size());
        for (const size_t piece : {size_t{1}, size_t{977}, size_t{1} << 20}) {
            // The previous pass left the stream at its end; without this the next one would get no
            // samples.
            stream->rewind();
            EXPECT_EQ(read_all(*stream, piece), whole->samples) << piece;
        }
    }
}

TEST(Pcm16WavStream, TellsUnreadableFilesFromUnsupportedContents) {
    ScratchDirectory dir("wav_stream_errors");
    const std::string missing = (dir.path() / "missing.wav").string();
    WavStreamFailure failure{};
    // The file does not exist, so opening fails before any byte is judged.
    auto opened = Pcm16WavStream::open(missing, failure);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(failure, WavStreamFailure::Read);

    // The whole-file reader's messages, for the same bytes.
    const struct {
        Bytes file;
        const char* message;
    } cases[] = {
        {Bytes(43, 0), "expected RIFF/WAVE data"},
        {riff({fmt(1, 16000), chunk("LIST", Bytes(4, 0), 1000)}), "invalid WAV chunk size"},
        {riff({chunk("fmt ", Bytes(14, 0)), chunk("data", pcm(8, 0))}), "invalid WAV fmt chunk"},
        {riff({fmt(1, 16000, 3), chunk("data", pcm(4, 0))}), "only PCM16 WAV input is supported"},
    };
    const std::string path = (dir.path() / "bad.wav").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write_file(path, c.file);
        ASSERT_FALSE(read_pcm16_wav(c.file).ok());
        EXPECT_EQ(read_pcm16_wav(c.file).error().message(), c.message);
        opened = Pcm16WavStream::open(path, failure);
        ASSERT_FALSE(opened.ok());
        // Each call to open() starts again from Read, so a value left by the case before cannot
        // satisfy this.
        EXPECT_EQ(failure, WavStreamFailure::Format);
        EXPECT_EQ(opened.error().chain_text(), c.message);
    }
}

TEST(Pcm16WavStream, AFileCutShortAfterOpeningIsAReadError) {
    ScratchDirectory dir("wav_stream_cut");
    const std::string path = (dir.path() / "in.wav").string();
    write_file(path, riff({fmt(1, 16000), chunk("data", pcm(1000, 0))}));
    WavStreamFailure failure{};
    auto stream = Pcm16WavStream::open(path, failure);
    ASSERT_TRUE(stream.ok());
    // Keeps the 44 header bytes and 100 of the 1000 frames. The layout read at opening still
    // counts 1000.
    ASSERT_EQ(::truncate(path.c_str(), 44 + 200), 0);
    std::vector<float> out(1000);
    // Asks for all 1000 frames; the 100 still present are not returned as a short read, because
    // only the layout's end may shorten one.
    const auto got = stream->read(out);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain_text(), "unexpected end of file");
}

}  // namespace
}  // namespace quorvel::stt
