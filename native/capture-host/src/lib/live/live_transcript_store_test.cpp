/*
 * Exercises the live transcript store through its free functions: segments are merged per source,
 * then drained or flushed as output events. Finals leave the store on the drain that hands them
 * out, while previews stay until a later merge for the same source replaces or clears them.
 * Merging returns the finals unchanged to the caller and keeps a shifted, labelled copy. The flush
 * tests pass a callback that reports whether the producing threads have ended, and use it to merge
 * more work at a chosen moment.
 */
#include "lib/live/live_transcript_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/protocol/host_output_test_support.h"

namespace quorvel::host {
namespace {

using namespace testing_support;

// The text is derived from the id, so "A" carries "A text" and can still be recognised after the
// store gives a preview a new id. The default times are exact in binary, which lets the tests
// compare shifted times with plain equality.
TranscriptSegment segment(std::string id, bool preview, double start = 1.5, double end = 2.25) {
    TranscriptSegment out;
    out.id = std::move(id);
    out.text = out.id + " text";
    out.isPreview = preview;
    out.startTimeSeconds = start;
    out.endTimeSeconds = end;
    return out;
}

std::vector<std::string> ids(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> out;
    for (const TranscriptSegment& s : segments) out.push_back(s.id);
    return out;
}

TEST(LiveTranscriptStore, MergesFinalsOnceAndKeepsTheNewestPreviewsPerSource) {
    LiveTranscriptStoreHandle handle = new_live_transcript_store(3600.0);
    EXPECT_EQ(handle.timeOffsetSeconds, 3600.0);

    // Previews only: they become the source's provisional entry with new ids.
    EXPECT_TRUE(
        merge_live_segments(handle, "system", {segment("D0", true), segment("E0", true)}).empty());
    // The system source was merged first, so the microphone leading the drained list below cannot
    // come from merge order.
    EXPECT_TRUE(merge_live_segments(handle, "microphone", {segment("A", true), segment("B", true)})
                    .empty());
    LiveTranscriptDrain drain = drain_live_transcript(*handle.store);
    EXPECT_TRUE(drain.liveSegments.empty());
    // The microphone's come first whatever order they arrived in.
    ASSERT_EQ(
        ids(drain.provisionalSegments),
        (std::vector<std::string>{"live-provisional-microphone-0", "live-provisional-microphone-1",
                                  "live-provisional-system-0", "live-provisional-system-1"}));
    EXPECT_EQ(drain.provisionalSegments[0].text, "A text");
    EXPECT_EQ(drain.provisionalSegments[0].speakerId, "you");
    EXPECT_EQ(drain.provisionalSegments[0].speakerLabel, "You");
    // The handle's offset is added to the segment's own start: 3600 + 1.5 = 3601.5.
    EXPECT_EQ(drain.provisionalSegments[0].startTimeSeconds, 3601.5);

    // Final and previews together: the final is stored shifted and labelled,
    // the caller gets it back as it was, the previews replace the old ones.
    const std::vector<TranscriptSegment> finals = merge_live_segments(
        handle, "system", {segment("D", true), segment("C", false), segment("E", true)});
    // Whole segments are compared, so this also shows that the returned final has no offset,
    // source or speaker filled in.
    EXPECT_EQ(finals, std::vector<TranscriptSegment>{segment("C", false)});
    // An empty answer changes nothing.
    EXPECT_TRUE(merge_live_segments(handle, "microphone", {}).empty());

    drain = drain_live_transcript(*handle.store);
    ASSERT_EQ(drain.liveSegments.size(), 1u);
    // Both times are shifted by 3600: 1.5 becomes 3601.5 and 2.25 becomes 3602.25.
    TranscriptSegment expected_c = segment("C", false, 3601.5, 3602.25);
    expected_c.source = "system";
    expected_c.speakerId = "speaker-1";
    expected_c.speakerLabel = "Speaker";
    EXPECT_EQ(drain.liveSegments[0], expected_c);
    // Numbering counts previews only and starts again at 0: D and E become system-0 and system-1
    // although the final C stood between them. The microphone pair is still here, so neither the
    // first drain nor the empty merge removed it.
    EXPECT_EQ(
        ids(drain.provisionalSegments),
        (std::vector<std::string>{"live-provisional-microphone-0", "live-provisional-microphone-1",
                                  "live-provisional-system-0", "live-provisional-system-1"}));
    // Index 2 is the first system entry after two microphone ones. The ids match those of the
    // first drain, so only the text, "D text" and not "D0 text", proves the replacement.
    EXPECT_EQ(drain.provisionalSegments[2].text, "D text");

    // A final of the microphone clears its previews; the system's stay.
    merge_live_segments(handle, "microphone", {segment("F", false)});
    drain = drain_live_transcript(*handle.store);
    EXPECT_EQ(ids(drain.liveSegments), std::vector<std::string>{"F"});
    EXPECT_EQ(drain.liveSegments[0].speakerId, "you");
    EXPECT_EQ(ids(drain.provisionalSegments),
              (std::vector<std::string>{"live-provisional-system-0", "live-provisional-system-1"}));

    // A second drain hands out no final again, the previews again.
    drain = drain_live_transcript(*handle.store);
    EXPECT_TRUE(drain.liveSegments.empty());
    EXPECT_EQ(drain.provisionalSegments.size(), 2u);
}

TEST(LiveTranscriptStore, LabelsAnyOtherSourceAsTheSpeakerAndReplacesEarlierLabels) {
    // Starts with a full set of microphone labels, so a labelling that only filled in blanks would
    // fail.
    TranscriptSegment s = segment("x", false);
    s.source = "microphone";
    s.speakerId = "you";
    s.speakerLabel = "You";
    // The offset moves both ends: 1.5 + 0.5 = 2.0 and 2.25 + 0.5 = 2.75.
    label_live_segment(s, "tv", 0.5);
    EXPECT_EQ(s.source, "tv");
    EXPECT_EQ(s.speakerId, "speaker-1");
    EXPECT_EQ(s.speakerLabel, "Speaker");
    EXPECT_EQ(s.startTimeSeconds, 2.0);
    EXPECT_EQ(s.endTimeSeconds, 2.75);
}

TEST(FlushLiveTranscript, WritesEveryFinalMergedBeforeTheThreadsEndedAsEvents) {
    LiveTranscriptStoreHandle handle = new_live_transcript_store(0.0);
    merge_live_segments(handle, "microphone", {segment("one", false), segment("p", true)});
    StringWriter sink;
    HostOutput output(sink);
    int checks = 0;
    // The threads end during the first sleep, after merging one more final.
    auto ended = [&] {
        // The second check merges "two" and reports the end in the same call. The flush therefore
        // has to drain once more after it is told the threads have ended, or "two" would be lost.
        if (++checks == 2) merge_live_segments(handle, "system", {segment("two", false)});
        return checks >= 2;
    };
    ASSERT_TRUE(flush_live_transcript(*handle.store, output, ended).ok());
    EXPECT_EQ(checks, 2);
    // One JSON object per line, in merge order. The offset is 0, so the times stay 1.5 and 2.25,
    // and the preview "p" is never written.
    EXPECT_EQ(sink.text,
              "{\"type\":\"event\",\"event\":{\"kind\":\"transcriptionSegment\","
              "\"transcriptionSegment\":{\"id\":\"one\",\"startTimeSeconds\":1.5,"
              "\"endTimeSeconds\":2.25,\"text\":\"one text\",\"source\":\"microphone\","
              "\"speakerId\":\"you\",\"speakerLabel\":\"You\",\"isPreview\":false}}}\n"
              "{\"type\":\"event\",\"event\":{\"kind\":\"transcriptionSegment\","
              "\"transcriptionSegment\":{\"id\":\"two\",\"startTimeSeconds\":1.5,"
              "\"endTimeSeconds\":2.25,\"text\":\"two text\",\"source\":\"system\","
              "\"speakerId\":\"speaker-1\",\"speakerLabel\":\"Speaker\",\"isPreview\":false}}}\n");
    // The previews stay for later drains; the finals are gone.
    LiveTranscriptDrain drain = drain_live_transcript(*handle.store);
    EXPECT_TRUE(drain.liveSegments.empty());
    EXPECT_EQ(drain.provisionalSegments.size(), 1u);
}

TEST(FlushLiveTranscript, AFailedEventWriteDropsTheRestAndIsTheError) {
    LiveTranscriptStoreHandle handle = new_live_transcript_store(0.0);
    // Two finals are queued so that one is still unwritten when the first write fails.
    merge_live_segments(handle, "system", {segment("a", false), segment("b", false)});
    FailingWriter sink;
    HostOutput output(sink);
    auto flushed = flush_live_transcript(*handle.store, output, [] { return true; });
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().chain_text(), "Broken pipe (os error 32)");
    // The failed flush had already taken both finals out of the store, so a later drain cannot
    // return them.
    EXPECT_TRUE(drain_live_transcript(*handle.store).liveSegments.empty());
}

}  // namespace
}  // namespace quorvel::host
