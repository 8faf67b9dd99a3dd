/*
 * Exercises the path from a device buffer through the downmix to the counters, the live queue and
 * the track file. The plain tests call the block conversions alone, with tables of values and
 * expected samples. The fixture joins a real track writer, a fresh set of counters and a real
 * queue in one CaptureState, so a test can break one outlet and see that the others still get the
 * block. The last test runs two such states on separate threads while the main thread finishes
 * their tracks.
 */
#include "lib/audio/capture_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "lib/audio/track_test_support.h"
#include "lib/audio/wav_track.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using testing_support::file_bytes;
using testing_support::samples_after_header;

// The expected values follow one rule: average the frame, scale floats by 32767, then cut toward
// zero. So {0.5, 0.25} averages 0.375, scales to 12287.6 and gives 12287. -1.0 gives -32767, and
// only input beyond that range, such as -2.0, is clamped to -32768.
TEST(Downmix, FramesToOneSampleWithTheRoundingRules) {
    // One NaN turns the whole frame's sum into NaN, and converting that to an integer is undefined
    // in C++, so its case expects a plain 0.
    const float nan = std::nanf("");
    struct F32Case {
        std::vector<float> values;
        size_t channels;
        PcmBlock expected;
    };
    const F32Case f32_cases[] = {
        {{1.0f, 1.0f}, 2, {32767}},
        {{-1.0f, -1.0f}, 2, {-32767}},
        {{2.0f, 2.0f}, 2, {32767}},
        {{-2.0f, -2.0f}, 2, {-32768}},
        {{0.5f, nan}, 2, {0}},
        {{0.00001f, 0.0f}, 2, {0}},
        {{0.5f, 0.25f, 0.75f, 0.0f}, 2, {12287, 12287}},
        {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 2, {4915, 11468}},  // fifth value ignored
        {{0.5f}, 2, {}},
        {{-0.5f, 0.5f, 1.0f}, 3, {10922}},
    };
    for (const auto& c : f32_cases) {
        EXPECT_EQ(downmix_f32_block(c.values.data(), c.values.size(), c.channels), c.expected)
            << c.values.size() << " values, " << c.channels << " channels";
    }

    struct I16Case {
        std::vector<int16_t> values;
        PcmBlock expected;
    };
    // Integer averages are also cut toward zero: -1 and -2 average -1.5 and give -1, where a right
    // shift of the sum would give -2. The trailing 7 has no partner and is ignored.
    const I16Case i16_cases[] = {
        {{1, 2}, {1}},
        {{-1, -2}, {-1}},
        {{-32768, -32767}, {-32767}},
        {{32767, 32767, 7}, {32767}},
    };
    for (const auto& c : i16_cases) {
        EXPECT_EQ(downmix_i16_block(c.values.data(), c.values.size(), 2), c.expected);
    }

    struct U16Case {
        std::vector<uint16_t> values;
        PcmBlock expected;
    };
    // Unsigned samples have their middle at 32768, so 0 maps to -32768 and 65535 to 32767.
    const U16Case u16_cases[] = {
        {{0, 0}, {-32768}},
        {{65535, 65535}, {32767}},
        {{32768, 32769}, {0}},
        {{32767, 32768}, {0}},  // -0.5 truncates toward zero
    };
    for (const auto& c : u16_cases) {
        EXPECT_EQ(downmix_u16_block(c.values.data(), c.values.size(), 2), c.expected);
    }
}

class CaptureSink : public ScratchDirectoryTest {
protected:
    void SetUp() override {
        auto writer = create_track(path("track.wav"), 48000.0);
        ASSERT_TRUE(writer.ok());
        state_.writer = *writer;
        auto [sender, receiver] = make_capture_queue();
        state_.liveSender.emplace(std::move(sender));
        receiver_ = std::move(receiver);
    }

    // Hands the block over without a downmix. It dereferences the optional sender, so a test may
    // reset liveSender only after its last call.
    void deliver(PcmBlock block) {
        CaptureCounters& c = *state_.counters;
        deliver_capture_block(std::move(block), state_.writer.get(), c.bufferCount, c.sampleCount,
                              c.peak, &*state_.liveSender, &c.dropped_live_copies);
    }
    // Finishes the track before reading the file back. Tests that expect the finish to fail must
    // read the file themselves, since a failed finish is reported here.
    std::vector<int16_t> track_samples() {
        EXPECT_TRUE(finish_track(*state_.writer, "lock was poisoned").ok());
        return samples_after_header(file_bytes(path("track.wav")));
    }
    // Empties the queue while counting, so a block received earlier is not included and a second
    // call starts from nothing.
    size_t queued() {
        size_t n = 0;
        PcmBlock block;
        while (receiver_.try_receive(block) == common::ReceiveStatus::Received) ++n;
        return n;
    }

    CaptureState state_;
    CaptureReceiver receiver_;
};

// The peak is an absolute value kept in 32 bits: -32768 gives 32768, which an int16_t could not
// hold, and the later 32767 does not lower it.
TEST_F(CaptureSink, PeakRisesByMaximumOnly) {
    state_.counters->peak = 150;
    const std::pair<PcmBlock, uint32_t> steps[] = {
        {{100, -200}, 200}, {{50}, 200}, {{-32768}, 32768}, {{32767}, 32768}};
    for (const auto& [block, peak] : steps) {
        deliver(block);
        EXPECT_EQ(state_.counters->peak.load(), peak);
    }
    EXPECT_EQ(state_.counters->bufferCount.load(), 4u);
    EXPECT_EQ(state_.counters->sampleCount.load(), 5u);
}

// One value cannot fill a stereo frame, so the downmix yields an empty block, which must leave no
// trace in counters, queue or track, just like an empty block delivered directly.
TEST_F(CaptureSink, EmptyBlockAndShortBufferCountNothing) {
    deliver({});
    const float one = 0.5f;
    downmix_f32_to_mono_i16(&one, 1, 2, state_);
    EXPECT_EQ(state_.counters->bufferCount.load(), 0u);
    EXPECT_EQ(state_.counters->sampleCount.load(), 0u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(track_samples().empty());
}

// The queue holds 128 blocks and nothing reads it here, so of 129 deliveries only the last copy is
// refused. The track takes its samples regardless. After the first block is received, 127 are left
// to count.
TEST_F(CaptureSink, FullQueueDropsTheCopyButNotTheTrack) {
    for (int16_t i = 0; i < 129; ++i) deliver({i});
    EXPECT_EQ(state_.counters->bufferCount.load(), 129u);
    EXPECT_EQ(track_samples().size(), 129u);
    PcmBlock first;
    ASSERT_EQ(receiver_.try_receive(first), common::ReceiveStatus::Received);
    EXPECT_EQ(first, PcmBlock{0});
    EXPECT_EQ(queued(), 127u);  // block 128 was not queued
    EXPECT_EQ(state_.counters->dropped_live_copies.load(), 1u);
}

// A closed receiver is not a full queue: dropped_live_copies stays at 0, because nobody is left
// whose transcript could miss audio.
TEST_F(CaptureSink, GoneReceiverStillCountsAndWrites) {
    receiver_.close();
    deliver({1, 2, 3});
    EXPECT_EQ(state_.counters->dropped_live_copies.load(), 0u);
    EXPECT_EQ(state_.counters->sampleCount.load(), 3u);
    EXPECT_EQ(track_samples(), (std::vector<int16_t>{1, 2, 3}));
}

TEST_F(CaptureSink, FailedWritesAreCountedAndToldOnceWhileTheBlocksStillGoLive) {
    // A device that is always full stands in for a full disk.
    common::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    state_.writer = std::make_shared<TrackWriter>("/dev/full", 48000.0, std::move(full));
    ::testing::internal::CaptureStderr();
    // Both blocks fail to reach the file, 3 + 2 = 5 samples, yet the expected text has a single
    // line. The later loss is visible only through track_write_loss.
    deliver({1, 2, 3});
    deliver({4, 5});
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told,
              "[QuorvelNativeHost] could not write to track /dev/full: No space left on device (os "
              "error 28); "
              "audio that cannot be written is counted as lost\n");
    EXPECT_EQ(state_.counters->sampleCount.load(), 5u);
    EXPECT_EQ(queued(), 2u);
    const TrackWriteLoss loss = track_write_loss(*state_.writer);
    EXPECT_EQ(loss.failedSamples, 5u);
    EXPECT_EQ(loss.unwrittenSamples, 5u);
}

// A writer that can no longer be used must not stop the counting or the live copy.
TEST_F(CaptureSink, PoisonedWriterStillCountsPeaksAndQueues) {
    try {
        // The exception leaves the scope while the lock is held, and that unwinding is what
        // poisons the writer.
        TrackWriterLock lock = state_.writer->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    deliver({-300, 4});
    EXPECT_EQ(state_.counters->bufferCount.load(), 1u);
    EXPECT_EQ(state_.counters->peak.load(), 300u);
    EXPECT_EQ(queued(), 1u);
    // Still the bare 44-byte header: the block was not appended.
    EXPECT_EQ(file_bytes(path("track.wav")).size(), 44u);
    EXPECT_FALSE(finish_track(*state_.writer, "lock was poisoned").ok());
}

// Dropping the sender does not discard what is queued. The receiver gets both blocks in order and
// only then Disconnected, which lets a consumer loop end without losing the tail.
TEST_F(CaptureSink, QueueEndsAfterItsLastBlocksOnceTheSenderGoes) {
    deliver({1});
    deliver({2});
    state_.liveSender.reset();
    PcmBlock block;
    ASSERT_EQ(receiver_.receive(block), common::ReceiveStatus::Received);
    EXPECT_EQ(block, PcmBlock{1});
    ASSERT_EQ(receiver_.receive(block), common::ReceiveStatus::Received);
    EXPECT_EQ(block, PcmBlock{2});
    EXPECT_EQ(receiver_.receive(block), common::ReceiveStatus::Disconnected);
}

// Two sources deliver on their own threads, each read by a live consumer,
// while the main thread finishes both tracks over and over.
TEST_F(CaptureSink, TwoSourcesInParallelWithFinishingOnTheMainThread) {
    constexpr int BLOCKS = 2000;
    constexpr size_t FRAMES = 64;
    struct Source {
        CaptureState state;
        CaptureReceiver receiver;
        std::vector<int16_t> live;
    };
    Source sources[2];
    for (int s = 0; s < 2; ++s) {
        auto writer = create_track(path("source" + std::to_string(s) + ".wav"), 48000.0);
        ASSERT_TRUE(writer.ok());
        sources[s].state.writer = *writer;
        auto [sender, receiver] = make_capture_queue();
        sources[s].state.liveSender.emplace(std::move(sender));
        sources[s].receiver = std::move(receiver);
    }
    std::vector<std::thread> threads;
    for (auto& source : sources) {
        threads.emplace_back([&source] {
            std::vector<int16_t> stereo(FRAMES * 2);
            for (int b = 0; b < BLOCKS; ++b) {
                for (size_t f = 0; f < FRAMES; ++f) {
                    // A running count that wraps at 30000 to stay within int16_t. Both channels
                    // carry the same value, so the downmix returns it unchanged and the track can
                    // be compared exactly.
                    const auto v = static_cast<int16_t>((b * FRAMES + f) % 30000);
                    stereo[2 * f] = v;
                    stereo[2 * f + 1] = v;
                }
                downmix_i16_to_mono_i16(stereo.data(), stereo.size(), 2, source.state);
            }
            // Ends the consumer's loop below. With the sender still held, receive would not report
            // Disconnected and the join would hang.
            source.state.liveSender.reset();
        });
        threads.emplace_back([&source] {
            PcmBlock block;
            while (source.receiver.receive(block) == common::ReceiveStatus::Received) {
                source.live.insert(source.live.end(), block.begin(), block.end());
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        for (auto& source : sources) ASSERT_TRUE(finish_track(*source.state.writer, "p").ok());
    }
    // The consumers write `live` without a lock, so it may be read only after the join.
    for (auto& t : threads) t.join();

    std::vector<int16_t> expected(BLOCKS * FRAMES);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int16_t>(i % 30000);
    for (int s = 0; s < 2; ++s) {
        auto& source = sources[s];
        ASSERT_TRUE(finish_track(*source.state.writer, "p").ok());
        EXPECT_EQ(samples_after_header(file_bytes(path("source" + std::to_string(s) + ".wav"))),
                  expected);
        // 2000 * 64 = 128000, including samples whose live copy was dropped.
        EXPECT_EQ(source.state.counters->sampleCount.load(), expected.size());
        // Live copies may be dropped when the consumer lags, whole blocks at
        // a time and never reordered.
        ASSERT_EQ(source.live.size() % FRAMES, 0u);
        // A dropped block leaves a jump at a block boundary, so only neighbours inside a block are
        // compared. The wrap can fall inside one: block 468 starts at 29952 and reaches 0 at its
        // sample 48.
        for (size_t i = 1; i < source.live.size(); ++i) {
            if (i % FRAMES != 0) {
                ASSERT_EQ((source.live[i - 1] + 1) % 30000, source.live[i]);
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::host
