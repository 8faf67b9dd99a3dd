/*
 * Checks that streaming gives the same values as working on whole signals in memory. The shifted
 * signal is compared with delay_reference_signal for many shifts, lengths and read sizes, and the
 * delay search over streamed signals is compared with the search over whole vectors.
 */
#include "echo/echo_signal.h"

#include <gtest/gtest.h>

#include <vector>

#include "echo/echo_delay.h"
#include "echo/echo_test_support.h"

namespace quorvel::stt {
namespace {

using testing_support::noise;

// Reads until a count of 0; `piece` must be above 0, or the first read would already look like the
// end.
std::vector<float> read_in_pieces(EchoSignal& signal, size_t piece) {
    std::vector<float> all;
    std::vector<float> part(piece);
    for (;;) {
        const auto got = signal.read(part);
        EXPECT_TRUE(got.ok());
        // EXPECT_TRUE records a failure but goes on, so an error must also end the loop here.
        if (!got.ok() || *got == 0) return all;
        all.insert(all.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(*got));
    }
}

TEST(EchoSignal, ShiftedSignalIsTheAlignedReferenceInAnyPieces) {
    std::vector<float> ref(1000);
    // Values start at 1, so a real sample can never be mistaken for a padding zero.
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<float>(i + 1);
    // -5280 skips more than the 1000 samples and 4000 starts after the longest output, so both
    // give only zeros. At -999 only the last sample is left, and at 999 the first one lands at
    // index 999.
    for (const int64_t shift : {int64_t{-5280}, int64_t{-999}, int64_t{-1}, int64_t{0},
                                int64_t{320}, int64_t{999}, int64_t{4000}}) {
        for (const size_t length : {size_t{0}, size_t{700}, size_t{1000}, size_t{1500}}) {
            const std::vector<float> expected = delay_reference_signal(ref, shift, length);
            SpanEchoSignal source(ref);
            ShiftedEchoSignal shifted(source, shift, length);
            EXPECT_EQ(shifted.length(), length);
            for (const size_t piece : {size_t{1}, size_t{333}, size_t{5000}}) {
                // The same object serves all piece sizes, so each round also checks that a rewind
                // resets the source, the position and the skip.
                ASSERT_TRUE(shifted.rewind().ok());
                EXPECT_EQ(read_in_pieces(shifted, piece), expected)
                    << "shift " << shift << ", length " << length << ", pieces of " << piece;
            }
        }
    }
}

TEST(EchoSignal, DelaySearchInSmallBlocksFindsTheSameCandidates) {
    // 9 s of reference with a silent stretch, heard 9000 samples later: the
    // windows look 9600 samples back, across many blocks.
    std::vector<float> ref = noise(144000, 0.05f, 3);
    std::fill(ref.begin() + 40000, ref.begin() + 90000, 0.0f);
    std::vector<float> mic = delay_reference_signal(ref, 9000, 150000);
    // Halving the level makes the microphone differ from the reference while the lag stays the
    // same.
    for (float& s : mic) s *= 0.5f;
    const std::vector<LagCandidate> whole = find_lag_candidates(mic, ref);
    // Makes sure that the comparison below covers several candidates and cannot pass on an empty
    // list.
    ASSERT_GE(whole.size(), 4u);
    // From one sample at a time, through sizes that split the windows, to a block longer than
    // either signal.
    for (const size_t block : {size_t{1}, size_t{1000}, size_t{16001}, size_t{200000}}) {
        SpanEchoSignal mic_signal(mic);
        SpanEchoSignal ref_signal(ref);
        const auto streamed = find_lag_candidates(mic_signal, ref_signal, block);
        ASSERT_TRUE(streamed.ok());
        ASSERT_EQ(streamed->size(), whole.size()) << block;
        for (size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ((*streamed)[i].lagSamples, whole[i].lagSamples);
            // Exact equality is meant: the block size may change how samples arrive, but not the
            // arithmetic done on them.
            EXPECT_EQ((*streamed)[i].peak, whole[i].peak);
        }
    }
    EXPECT_EQ(whole.front().lagSamples, 9000);
}

}  // namespace
}  // namespace quorvel::stt
