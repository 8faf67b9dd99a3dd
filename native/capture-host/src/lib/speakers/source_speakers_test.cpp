/*
 * Checks labelling and merging by comparing whole segments and lists of ids. The helpers build
 * segments from little more than a start time and reduce a merged list to its ids, which show both
 * the order and the source of each element. The cases go from plain labelling through ties and
 * text order of ids to a larger mixed list with NaN starts, where properties of the result are
 * checked instead of a written-out order.
 */
#include "lib/speakers/source_speakers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quorvel::host {
namespace {

// Segments share the id "server-id" unless told otherwise, so a merge that failed to renumber
// would show at once.
TranscriptSegment segment_at(double start, double end = 0.0, std::string id = "server-id") {
    TranscriptSegment segment;
    segment.id = std::move(id);
    segment.startTimeSeconds = start;
    segment.endTimeSeconds = end;
    return segment;
}

std::vector<std::string> ids(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& segment : segments) out.push_back(segment.id);
    return out;
}

TEST(SourceSpeakers, LabellingReplacesOnlyTheThreeLabels) {
    TranscriptSegment segment = segment_at(1.0, 2.0, "seg-7");
    segment.text = "hello";
    // The source and speaker set here are wrong for the microphone and must be overwritten, while
    // the text, chunk, id and times must come through the whole-segment comparison below.
    segment.chunkID = "c";
    segment.source = "system";
    segment.speakerId = "other";
    const std::vector<TranscriptSegment> labelled =
        label_microphone_segments({segment, segment_at(0.5)});
    ASSERT_EQ(labelled.size(), 2u);
    TranscriptSegment expected = segment;
    expected.source = "microphone";
    expected.speakerId = "you";
    expected.speakerLabel = "You";
    EXPECT_EQ(labelled[0], expected);
    EXPECT_EQ(labelled[1].startTimeSeconds, 0.5);

    const auto system = label_system_segments({segment});
    EXPECT_EQ(system[0].source, "system");
    EXPECT_EQ(system[0].speakerId, "speaker-1");
    EXPECT_EQ(system[0].speakerLabel, "Speaker");
    EXPECT_EQ(system[0].id, "seg-7");
}

TEST(SourceSpeakers, MergeRenumbersLabelsAndSortsByStartThenId) {
    // Members the merge does not set are filled in, so that the comparison with the expected
    // segment shows they are carried over.
    TranscriptSegment spoken = segment_at(0.5, 1.5);
    spoken.sessionID = "live-1";
    spoken.eventType = "final_segment";
    spoken.retryState = "none";
    spoken.isPreview = true;
    spoken.text = "me";
    const std::vector<TranscriptSegment> microphone{spoken, segment_at(2.0)};
    const std::vector<TranscriptSegment> system{segment_at(1.0), segment_at(2.0)};

    const auto merged = merge_source_segments(microphone, system);
    // Both sources have a segment at 2.0. The tie goes to "microphone-1" by id, although the
    // system copies enter the list first.
    EXPECT_EQ(ids(merged),
              (std::vector<std::string>{"microphone-0", "system-0", "microphone-1", "system-1"}));
    TranscriptSegment expected = spoken;
    expected.id = "microphone-0";
    expected.source = "microphone";
    expected.speakerId = "you";
    expected.speakerLabel = "You";
    EXPECT_EQ(merged[0], expected);
    EXPECT_EQ(merged[1].source, "system");
    EXPECT_EQ(merged[1].speakerId, "speaker-1");
    EXPECT_EQ(merged[1].speakerLabel, "Speaker");
    // The inputs are copied, not changed.
    EXPECT_EQ(microphone[0], spoken);
    EXPECT_EQ(system[0].id, "server-id");
}

TEST(SourceSpeakers, EqualStartsCompareIdsAsTextAndEndTimesNeverCount) {
    // Twelve segments reach two-digit ids, where text order and number order part.
    std::vector<TranscriptSegment> twelve(12, segment_at(0.0));
    EXPECT_EQ(
        ids(merge_source_segments(twelve, {})),
        (std::vector<std::string>{"microphone-0", "microphone-1", "microphone-10", "microphone-11",
                                  "microphone-2", "microphone-3", "microphone-4", "microphone-5",
                                  "microphone-6", "microphone-7", "microphone-8", "microphone-9"}));

    // A start after its end keeps its place by start time; -0.0 equals 0.0.
    EXPECT_EQ(ids(merge_source_segments({segment_at(3.0, 2.0), segment_at(-0.0, 9.0)},
                                        {segment_at(2.5, 10.0), segment_at(0.0, 0.1)})),
              (std::vector<std::string>{"microphone-1", "system-1", "system-0", "microphone-0"}));
}

TEST(SourceSpeakers, NanStartsFinishLastByIdAndNothingIsLost) {
    std::vector<TranscriptSegment> microphone;
    std::vector<TranscriptSegment> system;
    // Multiples of 3 from 0 to 198 give 67 NaN starts and leave 133 real ones. Odd indexes go to
    // the microphone and even ones to the system, so both lists hold NaNs. The other starts are
    // scattered over 0 to 100 with some ties: 2 and 103 both give 74.
    for (int i = 0; i < 200; ++i) {
        const double start = (i % 3 == 0) ? std::nan("") : static_cast<double>((i * 37) % 101);
        (i % 2 ? microphone : system).push_back(segment_at(start));
    }
    const auto merged = merge_source_segments(microphone, system);
    ASSERT_EQ(merged.size(), 200u);
    std::vector<std::string> sorted_ids = ids(merged);
    std::sort(sorted_ids.begin(), sorted_ids.end());
    // No two neighbours in the sorted ids are equal, so with the size of 200 every segment is
    // there exactly once.
    EXPECT_EQ(std::adjacent_find(sorted_ids.begin(), sorted_ids.end()), sorted_ids.end());

    const auto first_nan = std::find_if(
        merged.begin(), merged.end(), [](const auto& s) { return std::isnan(s.startTimeSeconds); });
    // The first NaN sits right after the 133 real starts, at index 133.
    EXPECT_EQ(first_nan - merged.begin(), 133);
    EXPECT_TRUE(std::all_of(first_nan, merged.end(),
                            [](const auto& s) { return std::isnan(s.startTimeSeconds); }));
    EXPECT_TRUE(std::is_sorted(merged.begin(), first_nan, [](const auto& a, const auto& b) {
        return a.startTimeSeconds < b.startTimeSeconds ||
               (a.startTimeSeconds == b.startTimeSeconds && a.id < b.id);
    }));
    EXPECT_TRUE(std::is_sorted(first_nan, merged.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
}

}  // namespace
}  // namespace quorvel::host
