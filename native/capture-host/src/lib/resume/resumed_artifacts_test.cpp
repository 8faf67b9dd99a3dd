/*
 * Runs finalize_resumed_artifacts on a real scratch folder and checks the files and results it
 * leaves. The fixture lays down an earlier recording and a resumed take beside it, with different
 * sample values in the tracks so that a mix-up would show. The tests then cover a full join,
 * labelling turned off, a join that fails with its offset recorded, and one that fails without.
 * The search path names a folder without afconvert, so the exported recording can be compared byte
 * for byte with the joined mix.
 */
#include "lib/resume/resumed_artifacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/resume/resume_test_support.h"
#include "lib/resume/unjoined_take_record.h"
#include "lib/speakers/speaker_files.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectoryTest;
using testing_support::file_bytes;
using testing_support::samples_after_header;
using testing_support::write_bytes;
using testing_support::write_track;

constexpr uint32_t RATE = 100;  // low, so that a 62.25 s gap stays small
// Exact in binary, as are the segment times below, so sums such as 1.0 + 62.25 = 63.25 can be
// compared for equality.
constexpr double OFFSET = 62.25;
constexpr size_t GAP = 6225;  // OFFSET x RATE

std::vector<uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string file_text(const std::string& path) {
    const auto bytes = file_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// `head`, then zeros up to GAP samples, then `tail`.
std::vector<int16_t> joined(std::vector<int16_t> head, const std::vector<int16_t>& tail) {
    // The max keeps a head longer than GAP from being cut. {1, 2, 3} with {9, -9} gives 3 samples,
    // 6222 zeros and 2 samples, 6227 in all.
    head.resize(std::max(head.size(), GAP), 0);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TranscriptSegment segment(std::string id, double start, double end, std::string source,
                          std::string speaker_id) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.startTimeSeconds = start;
    s.endTimeSeconds = end;
    // Read from s.id because the parameter has been moved from by now. The text follows the id
    // given here, so a segment built with its take id needs its text put back.
    s.text = "words of " + s.id;
    s.source = source;
    s.speakerId = std::move(speaker_id);
    s.speakerLabel = source == "system" ? "Speaker" : "You";
    return s;
}

// Goes through write_transcript_segment, so the expected lines follow that writer's field order
// and number format instead of a copy spelled out here.
std::string transcript_line(const TranscriptSegment& s) {
    std::string line;
    common::JsonWriter json(line);
    write_transcript_segment(json, s);
    return line + "\n";
}

// Three lines, the last without its line feed, as a write cut short would leave it. Two of the ids
// come up again in the new segments, which the take id prefix has to keep apart, and the last end
// equals OFFSET.
const char* const OLD_TRANSCRIPT =
    "{\"id\":\"system-0\",\"endTimeSeconds\":10.0}\n"
    "{\"id\":\"system-1\",\"endTimeSeconds\":30.0}\n"
    "{\"id\":\"microphone-0\",\"endTimeSeconds\":62.25}";
const char* const OLD_SPEAKER_LINE =
    "{\"confidence\":1,\"endTimeSeconds\":10.0,\"provider\":\"source-only\",\"source\":\"system\","
    "\"speakerId\":\"speaker-1\",\"startTimeSeconds\":9.0}\n";

class ResumedArtifacts : public ScratchDirectoryTest {
protected:
    // Writes every file the tests change and sets paths_, resume_ and segments_ afresh, so a test
    // can call it again to start over.
    void SetUp() override {
        // What the first recording left and what the resumed one recorded.
        write_track(path("system-track.wav"), RATE, {1, 2, 3});
        write_track(path("microphone-track.wav"), RATE, {4, 5});
        write_track(path("resume-base.wav"), RATE, {7, 7, 7, 7});
        write_bytes(path("recording.mp3"), text_bytes("earlier mp3"));
        write_bytes(path("transcript.jsonl"), text_bytes(OLD_TRANSCRIPT));
        write_bytes(path("speaker-segments.jsonl"), text_bytes(OLD_SPEAKER_LINE));
        // Starts without speakers, so that the entries added when labelling is on can be seen.
        write_bytes(path("speaker-map.json"), text_bytes(R"({"speakers":[]})"));
        write_track(path("system-track.resume.wav"), RATE, {9, -9});
        write_track(path("microphone-track.resume.wav"), RATE, {6});
        write_track(path("capture-temp.resume.wav"), RATE, {8, 8});

        // Points the three audio paths at the resume files, as prepare_resumed_meeting does.
        // Finalizing takes only the directory from these paths and works out the folder's own
        // names again.
        paths_ = build_artifact_paths(dir_.string());
        paths_.captureMix = path("capture-temp.resume.wav");
        paths_.systemTrack = path("system-track.resume.wav");
        paths_.microphoneTrack = path("microphone-track.resume.wav");
        resume_ = ResumeInfo{"take-1700000000", path("resume-base.wav"), OFFSET};
        // Times count from the start of the take; finalizing moves them by OFFSET in place.
        segments_ = {segment("system-0", 1.0, 2.5, "system", "speaker-1"),
                     segment("microphone-0", 0.5, 1.25, "microphone", "you")};
    }

    std::set<std::string> folder_names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
        return names;
    }

    ArtifactPaths paths_;
    ResumeInfo resume_;
    std::vector<TranscriptSegment> segments_;
    // No afconvert: the export falls back to a copy of the joined mix.
    ScopedEnvironmentVariable search_{"PATH", "/nonexistent-tools"};
};

TEST_F(ResumedArtifacts, JoinsEverythingAtTheOffsetAppendsAndLeavesNoResumeFile) {
    FinalizedResumedTake take = finalize_resumed_artifacts(paths_, resume_, segments_, false);
    ASSERT_TRUE(take.audioJoined.ok()) << take.audioJoined.error().chain_text();
    const common::Result<uint64_t>& total = take.segmentCount;
    ASSERT_TRUE(total.ok()) << total.error().chain_text();
    // Three earlier lines, the unended one included, plus the two new segments.
    EXPECT_EQ(*total, 5u);

    // Expected times are the take's own plus 62.25: 1.0 to 2.5 becomes 63.25 to 64.75, and 0.5 to
    // 1.25 becomes 62.75 to 63.5.
    TranscriptSegment system =
        segment("take-1700000000-system-0", 63.25, 64.75, "system", "speaker-1");
    system.text = "words of system-0";
    TranscriptSegment microphone =
        segment("take-1700000000-microphone-0", 62.75, 63.5, "microphone", "you");
    microphone.text = "words of microphone-0";
    EXPECT_EQ(segments_, (std::vector<TranscriptSegment>{system, microphone}));

    EXPECT_EQ(samples_after_header(file_bytes(path("system-track.wav"))),
              joined({1, 2, 3}, {9, -9}));
    EXPECT_EQ(samples_after_header(file_bytes(path("microphone-track.wav"))), joined({4, 5}, {6}));
    const auto mix = file_bytes(path("capture-temp.wav"));
    // The folder starts without a capture-temp.wav, so the head of the joined mix comes from
    // resume-base.wav, the four 7s.
    EXPECT_EQ(samples_after_header(mix), joined({7, 7, 7, 7}, {8, 8}));
    EXPECT_EQ(file_bytes(path("recording.mp3")), mix);

    // The missing line feed comes first, so no line runs into another.
    EXPECT_EQ(
        file_text(path("transcript.jsonl")),
        std::string(OLD_TRANSCRIPT) + "\n" + transcript_line(system) + transcript_line(microphone));
    EXPECT_EQ(file_text(path("speaker-segments.jsonl")),
              std::string(OLD_SPEAKER_LINE) +
                  R"({"confidence":1,"endTimeSeconds":64.75,"provider":"source-only",)"
                  R"("source":"system","speakerId":"speaker-1","startTimeSeconds":63.25})"
                  "\n"
                  R"({"confidence":1,"endTimeSeconds":63.5,"provider":"source-only",)"
                  R"("source":"microphone","speakerId":"you","startTimeSeconds":62.75})"
                  "\n");
    // The expected map is written beside the real one and removed again before the folder is
    // listed, or its name would appear there.
    ASSERT_TRUE(write_speaker_map(path("expected-map"), false).ok());
    EXPECT_EQ(file_bytes(path("speaker-map.json")), file_bytes(path("expected-map")));
    std::filesystem::remove(path("expected-map"));

    // Neither the resume files nor the offset record may remain after a joined take.
    EXPECT_EQ(folder_names(),
              (std::set<std::string>{"system-track.wav", "microphone-track.wav", "capture-temp.wav",
                                     "recording.mp3", "transcript.jsonl", "speaker-segments.jsonl",
                                     "speaker-map.json"}));
}

TEST_F(ResumedArtifacts, CountsEarlierLinesAndLeavesSpeakerFilesWhenLabellingIsOff) {
    struct Case {
        std::string name;
        std::optional<std::string> old_transcript;
        std::string separator;  // written before the new lines
        uint64_t total;
    };
    // Totals are the non-blank earlier lines plus two: the blank-line case has 2 + 2 = 4, and
    // "x\ny\nz" has 3 + 2 = 5, since a line need not be JSON to count.
    const std::vector<Case> cases = {
        {"no earlier transcript", std::nullopt, "", 2},
        {"an empty one", "", "", 2},
        {"blank lines do not count", "{\"a\":1}\n  \n\n{\"b\":2}\n", "", 4},
        {"a last line without its line feed", "x\ny\nz", "\n", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case has used up the resume files and changed segments_ in place; without a
        // fresh start the ids would be prefixed twice.
        SetUp();
        std::filesystem::remove(path("transcript.jsonl"));
        if (c.old_transcript) write_bytes(path("transcript.jsonl"), text_bytes(*c.old_transcript));
        // With labelling off the stop has already taken the labels away.
        for (TranscriptSegment& s : segments_) s.source = s.speakerId = s.speakerLabel = {};

        FinalizedResumedTake take = finalize_resumed_artifacts(paths_, resume_, segments_, true);
        ASSERT_TRUE(take.audioJoined.ok()) << take.audioJoined.error().chain_text();
        const common::Result<uint64_t>& total = take.segmentCount;
        ASSERT_TRUE(total.ok()) << total.error().chain_text();
        EXPECT_EQ(*total, c.total);
        // segments_ already holds the take ids and meeting times here, so the expected lines are
        // made from it after the call.
        EXPECT_EQ(file_text(path("transcript.jsonl")), c.old_transcript.value_or("") + c.separator +
                                                           transcript_line(segments_[0]) +
                                                           transcript_line(segments_[1]));
        EXPECT_EQ(file_text(path("speaker-segments.jsonl")), OLD_SPEAKER_LINE);
        EXPECT_EQ(file_text(path("speaker-map.json")), R"({"speakers":[]})");
    }
}

// A take whose audio cannot be joined keeps it in its resume files for the
// next resume, with its offset on record, and its lines are appended all
// the same; the earlier audio and recording stay as they were.
TEST_F(ResumedArtifacts, FailedJoinKeepsTheTakeAudioRecordsItsOffsetAndAppendsItsLines) {
    // The missing system track makes the join fail with ENOENT, the error checked below.
    std::filesystem::remove(path("system-track.resume.wav"));
    const auto system_before = file_bytes(path("system-track.wav"));

    FinalizedResumedTake take = finalize_resumed_artifacts(paths_, resume_, segments_, false);
    ASSERT_FALSE(take.audioJoined.ok());
    EXPECT_EQ(take.audioJoined.error().chain_text(),
              common::Error::from_errno(ENOENT).chain_text());
    ASSERT_TRUE(take.segmentCount.ok()) << take.segmentCount.error().chain_text();
    // The same total as for a joined take, because the lines are appended before the join is
    // tried.
    EXPECT_EQ(*take.segmentCount, 5u);
    EXPECT_EQ(file_bytes(path("system-track.wav")), system_before);
    EXPECT_EQ(file_text(path("recording.mp3")), "earlier mp3");
    EXPECT_EQ(file_text(path("transcript.jsonl")), std::string(OLD_TRANSCRIPT) + "\n" +
                                                       transcript_line(segments_[0]) +
                                                       transcript_line(segments_[1]));
    const std::string speakers = file_text(path("speaker-segments.jsonl"));
    // One earlier speaker line and two new ones.
    EXPECT_EQ(std::count(speakers.begin(), speakers.end(), '\n'), 3);
    EXPECT_EQ(read_unjoined_take_offset(dir_.string()), std::optional<double>(OFFSET));
    // The mix and the base are deleted only after a successful join, so they stay here beside the
    // microphone track.
    for (const char* name :
         {"microphone-track.resume.wav", "capture-temp.resume.wav", "resume-base.wav"}) {
        EXPECT_TRUE(std::filesystem::exists(path(name))) << name;
    }
    EXPECT_EQ(segments_[0].id, "take-1700000000-system-0");
}

// Without the record the lines would place the next resume's join wrong:
// a record that cannot be written keeps them out.
TEST_F(ResumedArtifacts, FailedJoinWhoseOffsetCannotBeRecordedWritesNoLine) {
    // The join has to fail too: after a successful one the lines would be appended even without a
    // record.
    std::filesystem::remove(path("system-track.resume.wav"));
    // A file cannot be renamed over a directory, and the entry inside keeps this one from being
    // removed as an empty one, so writing the record fails.
    std::filesystem::create_directory(unjoined_take_record_path(dir_.string()));
    std::filesystem::create_directory(unjoined_take_record_path(dir_.string()) + "/occupied");

    FinalizedResumedTake take = finalize_resumed_artifacts(paths_, resume_, segments_, false);
    EXPECT_FALSE(take.audioJoined.ok());
    // Carries the error from writing the record, as no append was tried.
    EXPECT_FALSE(take.segmentCount.ok());
    EXPECT_EQ(file_text(path("transcript.jsonl")), OLD_TRANSCRIPT);
    EXPECT_EQ(file_text(path("speaker-segments.jsonl")), OLD_SPEAKER_LINE);
}

}  // namespace
}  // namespace quorvel::host
