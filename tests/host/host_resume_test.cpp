// Resuming an earlier recording over scripted scenes: the start over a
// prepared folder, a recording that cannot be decoded, and the whole
// record, stop, resume, stop round trip.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/crash_interposer_support.h"
#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/json_value.h"

namespace quorvel::testing_support {
namespace {

using common::JsonValue;

const std::string JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";

// The files that only live while a resumed recording runs.
const std::vector<std::string> RESUME_FILES = {
    "resume-base.wav",         "system-track.resume.wav",    "microphone-track.resume.wav",
    "capture-temp.resume.wav", "recording.resume.mp3",       "resume-take.json",
    "system-track.combining",  "microphone-track.combining", "capture-temp.combining"};

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        lines.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return lines;
}

// Where `copy` starts in `joined` at or after `from`: the first index
// from which it follows sample for sample; npos when it never does.
size_t find_copy(const std::vector<int16_t>& joined, const std::vector<int16_t>& copy,
                 size_t from) {
    if (copy.empty() || joined.size() < copy.size()) return std::string::npos;
    for (size_t at = from; at + copy.size() <= joined.size(); ++at) {
        if (std::equal(copy.begin(), copy.end(), joined.begin() + at)) return at;
    }
    return std::string::npos;
}

class HostResume : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        far_ = std::vector<int16_t>(jfk.begin(), jfk.begin() + 32000);
        near_ = std::vector<int16_t>(jfk.begin() + 64000, jfk.begin() + 96000);
        directory_.write_pcm16_wav("far.wav", 16000, 1, far_);
        directory_.write_pcm16_wav("near.wav", 16000, 1, near_);
    }

    std::string folder() const { return directory_.path() + "/meeting"; }
    std::string file(const std::string& name) const { return folder() + "/" + name; }

    HostLineClient::Options host_options(const std::string& extra_path = "") const {
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("far.wav", "near.wav"));
        if (!extra_path.empty()) {
            for (std::string& entry : options.extra_env) {
                if (entry.rfind("PATH=", 0) == 0)
                    entry = "PATH=" + extra_path + ":" + entry.substr(5);
            }
        }
        options.read_timeout_ms = 240'000;
        return options;
    }

    std::string start_line(const std::string& title, const std::string& started_at,
                           bool resume) const {
        return R"({"id":"s","command":"startSession","title":")" + title + R"(","startedAt":")" +
               started_at + R"(","targetDirectory":")" + folder() + R"(","resume":)" +
               (resume ? "true" : "false") +
               R"(,"transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" +
               MODEL_PATH + R"("}})";
    }

    // Waits until both tracks hold every sample of their sources: 2 s at
    // 48 kHz for the system audio, at 16 kHz for the microphone.
    void wait_until_recorded(const std::string& system_track, const std::string& microphone_track) {
        if (!wait_until_tracks_recorded(system_track, 96000, microphone_track, near_.size()))
            ADD_FAILURE() << "the scene did not deliver its sources";
    }

    // How a take of record_take ends.
    enum class TakeEnd { Stopped, ApplicationGone, HostKilled };

    // One take: started (`resume` continues the folder), recorded until its
    // tracks hold every sample of the sources, then ended as `end` says.
    void record_take(const std::string& title, const std::string& started_at, bool resume,
                     TakeEnd end = TakeEnd::Stopped) {
        HostLineClient host(host_options());
        ASSERT_TRUE(host.send_line(start_line(title, started_at, resume)));
        ASSERT_EQ(read_until_response(host, "s").back().rfind(
                      R"({"type":"response","id":"s","ok":true)", 0),
                  0u);
        if (resume) {
            wait_until_recorded(file("system-track.resume.wav"),
                                file("microphone-track.resume.wav"));
        } else {
            wait_until_recorded(file("system-track.wav"), file("microphone-track.wav"));
        }
        switch (end) {
            case TakeEnd::Stopped:
                ASSERT_EQ(stop(host).back(), stopped_answer("stop"));
                EXPECT_EQ(host.wait_exit(), 0);
                break;
            case TakeEnd::ApplicationGone:
                EXPECT_EQ(host.wait_exit(), 0);
                break;
            case TakeEnd::HostKilled:
                ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
                EXPECT_EQ(host.wait_exit(), -SIGKILL);
                break;
        }
    }

    std::vector<std::string> stop(HostLineClient& host) {
        EXPECT_TRUE(host.send_line(R"({"id":"stop","command":"stopSession"})"));
        return read_until_response(host, "stop");
    }

    void expect_no_resume_files() const {
        for (const std::string& name : RESUME_FILES) EXPECT_FALSE(exists(file(name))) << name;
    }

    SceneDirectory directory_;
    std::vector<int16_t> far_;
    std::vector<int16_t> near_;
};

TEST_F(HostResume, StartOverAPreparedFolderRecordsIntoResumeTracksAtTheOffset) {
    std::filesystem::create_directories(folder());
    // An export that fell back to copying the mix leaves WAV data.
    directory_.write_pcm16_wav("meeting/recording.mp3", 48000, 1, std::vector<int16_t>(4800, 5));
    directory_.write_file(
        "meeting/transcript.jsonl",
        "{\"id\":\"system-0\",\"startTimeSeconds\":60.0,\"endTimeSeconds\":62.25}");
    directory_.write_file("meeting/metadata.json",
                          R"({"startedAt":"2020-01-01T00:00:00Z","appTag":"kept","title":"Old"})");
    const std::string old_metadata = read_text(file("metadata.json"));

    HostLineClient host(host_options());
    ASSERT_TRUE(host.send_line(start_line("Second Take", "2026-03-04T11:00:00Z", true)));
    const std::vector<std::string> lines = read_until_response(host, "s");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(describe(lines[0]), "artifactBundlePrepared");
    const std::string bundle = object_member(lines[3], "artifactBundle");
    EXPECT_EQ(object_member(lines[0], "artifactBundle"), bundle);
    // The application is told of the folder's own files, never of the resume ones.
    EXPECT_EQ(bundle, R"("artifactBundle":{"directoryURL":")" + folder() + R"(","noteURL":")" +
                          file("note.md") + R"(","recordingURL":")" + file("recording.mp3") +
                          R"(","transcriptURL":")" + file("transcript.jsonl") +
                          R"(","metadataURL":")" + file("metadata.json") + "\"}");

    wait_until_recorded(file("system-track.resume.wav"), file("microphone-track.resume.wav"));
    EXPECT_FALSE(exists(file("system-track.wav")));
    EXPECT_FALSE(exists(file("note.md")));  // the folder is not prepared again
    EXPECT_EQ(read_text(file("metadata.json")), old_metadata);
    // Live ledger lines already carry meeting times.
    for (int i = 0; i < 3000 && read_text(file("stt-chunks.jsonl")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<JsonValue> ledger = json_lines(read_text(file("stt-chunks.jsonl")));
    ASSERT_FALSE(ledger.empty());
    EXPECT_EQ(ledger[0].find("startTimeSeconds")->as_f64(), 62.25);

    ASSERT_EQ(stop(host).back(), stopped_answer("stop"));
    EXPECT_EQ(host.wait_exit(), 0);

    // No earlier tracks: zeros up to the offset, then what was recorded.
    const std::vector<int16_t> system = wav_samples(file("system-track.wav"));
    ASSERT_EQ(system.size(), 2988000u + 96000u);
    EXPECT_EQ(std::vector<int16_t>(system.begin(), system.begin() + 2988000),
              std::vector<int16_t>(2988000, 0));
    const std::vector<int16_t> microphone = wav_samples(file("microphone-track.wav"));
    ASSERT_EQ(microphone.size(), 996000u + near_.size());
    EXPECT_EQ(std::vector<int16_t>(microphone.begin() + 996000, microphone.end()), near_);
    // The copied base: its 0.1 s, zeros up to the offset, the new mix.
    const std::vector<int16_t> mix = wav_samples(file("capture-temp.wav"));
    ASSERT_EQ(mix.size(), 2988000u + 96000u);
    EXPECT_EQ(std::vector<int16_t>(mix.begin(), mix.begin() + 4800), std::vector<int16_t>(4800, 5));
    EXPECT_EQ(mix[4800], 0);

    common::Result<JsonValue> metadata = common::parse_json_value(read_text(file("metadata.json")));
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(member_text(*metadata, "startedAt"), "2020-01-01T00:00:00Z");
    EXPECT_EQ(member_text(*metadata, "title"), "Second Take");
    EXPECT_EQ(member_text(*metadata, "appTag"), "kept");
    expect_no_resume_files();
}

TEST_F(HostResume, UndecodableRecordingRefusesTheStart) {
    std::filesystem::create_directories(folder());
    directory_.write_file("meeting/recording.mp3", std::string(200, 'x'));
    const std::string tools = directory_.path() + "/stand-in";
    std::filesystem::create_directories(tools);
    const std::string afconvert =
        directory_.write_file("stand-in/afconvert", "#!/bin/sh\nexit 1\n");
    ::chmod(afconvert.c_str(), 0755);

    HostLineClient host(host_options(tools));
    EXPECT_EQ(host.exchange(start_line("T", "2026-03-04T11:00:00Z", true)),
              R"({"type":"response","id":"s","ok":false,"error":"The existing recording could not )"
              R"(be read, so recording was not resumed."})"
              "\n");
    EXPECT_FALSE(exists(file("system-track.resume.wav")));
    EXPECT_EQ(host.wait_exit(), 0);
}

// A resumed take whose transcripts both fail (every server exits at once)
// still joins its audio onto the meeting and writes the final metadata,
// then answers the failure; the earlier transcript stays as it was.
TEST_F(HostResume, ResumedStopWithFailedTranscriptsStillJoinsTheTake) {
    record_take("Weekly Sync", "2026-03-04T09:30:00Z", false);
    const std::string first_transcript = read_text(file("transcript.jsonl"));
    const size_t first_system = wav_samples(file("system-track.wav")).size();

    // Every server of the second take, live or fresh, exits at once.
    const std::string broken_server =
        directory_.write_file("broken-server.sh", "#!/bin/sh\nexit 1\n");
    ::chmod(broken_server.c_str(), 0755);
    HostLineClient::Options options = host_options();
    for (std::string& entry : options.extra_env) {
        if (entry.rfind("QUOR_VEL_STT_SERVER_PATH=", 0) == 0)
            entry = "QUOR_VEL_STT_SERVER_PATH=" + broken_server;
    }
    HostLineClient host(options);
    ASSERT_TRUE(host.send_line(start_line("Weekly Sync", "2026-03-04T11:00:00Z", true)));
    ASSERT_EQ(
        read_until_response(host, "s").back().rfind(R"({"type":"response","id":"s","ok":true)", 0),
        0u);
    wait_until_recorded(file("system-track.resume.wav"), file("microphone-track.resume.wav"));
    const std::string answer = stop(host).back();
    EXPECT_EQ(answer.rfind(R"({"type":"response","id":"stop","ok":false,"error":")", 0), 0u)
        << answer;
    EXPECT_EQ(host.wait_exit(), 0);

    EXPECT_EQ(read_text(file("transcript.jsonl")), first_transcript);
    EXPECT_GE(wav_samples(file("system-track.wav")).size(), 2 * first_system);
    expect_no_resume_files();
    common::Result<JsonValue> metadata = common::parse_json_value(read_text(file("metadata.json")));
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(metadata->find("transcriptSegmentCount")->as_f64(),
              double(json_lines(first_transcript).size()));
    EXPECT_TRUE(metadata->find("recordingExported")->as_bool());
    EXPECT_EQ(member_text(*metadata, "startedAt"), "2026-03-04T09:30:00Z");
}

// A resumed take whose join fails (the rename that puts the joined system
// track in place fails once) still writes its transcript lines and the
// metadata, which says that the stop failed; its audio stays in its resume
// tracks, and the next resume joins it at the offset of its lines before
// it records, so that every take's audio and lines agree.
TEST_F(HostResume, FailedJoinWritesTheTakeLinesAndTheNextResumeJoinsItsAudioThere) {
    record_take("Weekly Sync", "2026-03-04T09:30:00Z", false);
    const std::vector<int16_t> take_system = wav_samples(file("system-track.wav"));
    ASSERT_EQ(take_system.size(), 96000u);
    const std::string first_transcript = read_text(file("transcript.jsonl"));

    HostLineClient::Options options = host_options();
    preload_crash_interposer(options, {"QUORVEL_FAIL_RENAME_ONTO=" + file("system-track.wav")});
    {
        HostLineClient host(options);
        ASSERT_TRUE(host.send_line(start_line("Weekly Sync", "2026-03-04T11:00:00Z", true)));
        ASSERT_EQ(read_until_response(host, "s").back().rfind(
                      R"({"type":"response","id":"s","ok":true)", 0),
                  0u);
        wait_until_recorded(file("system-track.resume.wav"), file("microphone-track.resume.wav"));
        const std::vector<std::string> lines = stop(host);
        EXPECT_EQ(answer_error(lines.back()),
                  "cannot put system-track.wav in place: Input/output error (os error 5)")
            << lines.back();
        for (const std::string& line : lines) EXPECT_NE(describe(line), "finished");
        EXPECT_EQ(host.wait_exit(), 0);
    }

    // The folder's audio is as before the take; the take's audio waits in
    // its resume tracks, and its lines follow the earlier ones.
    EXPECT_EQ(wav_samples(file("system-track.wav")), take_system);
    EXPECT_EQ(wav_samples(file("system-track.resume.wav")), take_system);
    const std::string transcript = read_text(file("transcript.jsonl"));
    ASSERT_EQ(transcript.rfind(first_transcript, 0), 0u);
    const std::vector<JsonValue> take_lines =
        json_lines(transcript.substr(first_transcript.size()));
    ASSERT_FALSE(take_lines.empty());
    common::Result<JsonValue> record =
        common::parse_json_value(read_text(file("resume-take.json")));
    ASSERT_TRUE(record.ok());
    const double offset = record->find("offsetSeconds")->as_f64();
    double take_end = 0.0;
    for (const JsonValue& segment : take_lines) {
        EXPECT_EQ(member_text(segment, "id").rfind("take-", 0), 0u);
        EXPECT_GE(segment.find("startTimeSeconds")->as_f64(), offset - 1.0 / 48000);
        take_end = std::max(take_end, segment.find("endTimeSeconds")->as_f64());
    }
    // The lines reach past the offset, so the folder alone would place the
    // take's audio later than its lines say.
    EXPECT_GT(take_end, offset);
    common::Result<JsonValue> metadata = common::parse_json_value(read_text(file("metadata.json")));
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(metadata->find("notes")->as_array()[0].as_string(),
              "cannot put system-track.wav in place: Input/output error (os error 5)");
    EXPECT_EQ(metadata->find("transcriptSegmentCount")->as_f64(),
              double(text_lines(transcript).size()));
    // The take's own figures, as every resumed stop writes them.
    EXPECT_EQ(metadata->find("audioSampleCount")->as_f64(), 96000.0);
    EXPECT_TRUE(metadata->find("recordingExported")->as_bool());
    EXPECT_EQ(member_text(*metadata, "speakerLabelingStatus"), "failed");

    // The next resume joins the take first, at its offset, then records.
    record_take("Weekly Sync", "2026-03-04T12:00:00Z", true);
    const std::vector<int16_t> system = wav_samples(file("system-track.wav"));
    EXPECT_EQ(find_copy(system, take_system, take_system.size()),
              size_t(std::llround(offset * 48000)));
    const std::string final_transcript = read_text(file("transcript.jsonl"));
    ASSERT_EQ(final_transcript.rfind(transcript, 0), 0u);
    expect_no_resume_files();
}

TEST_F(HostResume, RecordStopResumeStopJoinsEverythingAtTheOffset) {
    record_take("Weekly Sync", "2026-03-04T09:30:00Z", false);
    const std::vector<int16_t> first_system = wav_samples(file("system-track.wav"));
    const std::vector<int16_t> first_microphone = wav_samples(file("microphone-track.wav"));
    const std::vector<int16_t> first_mix = wav_samples(file("capture-temp.wav"));
    ASSERT_EQ(first_system.size(), 96000u);
    ASSERT_EQ(first_microphone, near_);
    const std::string first_transcript = read_text(file("transcript.jsonl"));
    const std::string first_speakers = read_text(file("speaker-segments.jsonl"));
    const std::string first_ledger = read_text(file("stt-chunks.jsonl"));
    // Where the second take must start: the latest of the tracks, the
    // decoded recording and the transcript's last end.
    double expected_offset = 2.0;
    const std::string program = QUORVEL_NATIVE_HOST_PATH;
    const std::string afconvert = program.substr(0, program.rfind('/')) + "/afconvert";
    const std::string decoded = directory_.path() + "/decoded.wav";
    ASSERT_EQ(std::system(("'" + afconvert + "' -f WAVE -d LEI16@48000 -c 1 '" +
                           file("recording.mp3") + "' '" + decoded + "'")
                              .c_str()),
              0);
    expected_offset = std::max(expected_offset, double(wav_samples(decoded).size()) / 48000.0);
    for (const JsonValue& segment : json_lines(first_transcript))
        expected_offset = std::max(expected_offset, segment.find("endTimeSeconds")->as_f64());
    // The application keeps a member of its own in the metadata.
    common::Result<JsonValue> first_metadata =
        common::parse_json_value(read_text(file("metadata.json")));
    ASSERT_TRUE(first_metadata.ok());
    first_metadata->set("appTag", "kept");
    ASSERT_TRUE(
        common::write_whole_file(file("metadata.json"), common::to_json_string(*first_metadata))
            .ok());

    record_take("Weekly Sync, Part 2", "2026-03-04T11:00:00Z", true);

    // The second take plays the same sources, so each joined track is the
    // first one, zeros up to the offset, and the first one again.
    const std::vector<int16_t> system = wav_samples(file("system-track.wav"));
    ASSERT_GE(system.size(), 2 * first_system.size());
    const size_t gap_48k = system.size() - first_system.size();
    EXPECT_EQ(gap_48k, size_t(std::llround(expected_offset * 48000)));
    const double offset = expected_offset;
    const auto expect_joined = [&](const std::vector<int16_t>& joined,
                                   const std::vector<int16_t>& first, double rate) {
        const auto gap = static_cast<size_t>(std::llround(offset * rate));
        ASSERT_EQ(joined.size(), gap + first.size());
        EXPECT_EQ(std::vector<int16_t>(joined.begin(), joined.begin() + first.size()), first);
        EXPECT_EQ(std::vector<int16_t>(joined.begin() + first.size(), joined.begin() + gap),
                  std::vector<int16_t>(gap - first.size(), 0));
        EXPECT_EQ(std::vector<int16_t>(joined.begin() + gap, joined.end()), first);
    };
    expect_joined(system, first_system, 48000);
    expect_joined(wav_samples(file("microphone-track.wav")), first_microphone, 16000);
    // The mix is joined onto the decoded recording, not onto the first mix.
    const std::vector<int16_t> mix = wav_samples(file("capture-temp.wav"));
    ASSERT_EQ(mix.size(), gap_48k + first_mix.size());
    EXPECT_EQ(std::vector<int16_t>(mix.begin() + gap_48k, mix.end()), first_mix);
    EXPECT_NE(read_text(file("recording.mp3")).substr(0, 4), "RIFF");

    // Earlier lines stay; the new ones follow with take ids and meeting times.
    const std::string transcript = read_text(file("transcript.jsonl"));
    ASSERT_EQ(transcript.rfind(first_transcript, 0), 0u);
    const std::vector<JsonValue> added = json_lines(transcript.substr(first_transcript.size()));
    for (const JsonValue& segment : added) {
        const std::string id = member_text(segment, "id");
        EXPECT_EQ(id.rfind("take-", 0), 0u) << id;
        EXPECT_TRUE(id.find("-system-") != std::string::npos ||
                    id.find("-microphone-") != std::string::npos)
            << id;
        EXPECT_GE(segment.find("startTimeSeconds")->as_f64(), offset - 1.0 / 48000) << id;
    }
    const std::string speakers = read_text(file("speaker-segments.jsonl"));
    ASSERT_EQ(speakers.rfind(first_speakers, 0), 0u);
    EXPECT_EQ(json_lines(speakers.substr(first_speakers.size())).size(), added.size());
    const std::string speaker_map = read_text(file("speaker-map.json"));
    EXPECT_NE(speaker_map.find("\"speaker-1\""), std::string::npos) << speaker_map;
    EXPECT_NE(speaker_map.find("\"you\""), std::string::npos) << speaker_map;
    // The live ledger of the second take starts at the offset.
    const std::string ledger = read_text(file("stt-chunks.jsonl"));
    ASSERT_EQ(ledger.rfind(first_ledger, 0), 0u);
    const std::vector<JsonValue> second_ledger = json_lines(ledger.substr(first_ledger.size()));
    ASSERT_FALSE(second_ledger.empty());
    for (const JsonValue& line : second_ledger)
        EXPECT_GE(line.find("startTimeSeconds")->as_f64(), offset - 1.0 / 48000);

    common::Result<JsonValue> metadata = common::parse_json_value(read_text(file("metadata.json")));
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(member_text(*metadata, "appTag"), "kept");
    EXPECT_EQ(member_text(*metadata, "title"), "Weekly Sync, Part 2");
    EXPECT_EQ(member_text(*metadata, "startedAt"), "2026-03-04T09:30:00Z");
    EXPECT_NE(member_text(*metadata, "endedAt"), member_text(*first_metadata, "endedAt"));
    EXPECT_EQ(metadata->find("transcriptSegmentCount")->as_f64(),
              double(text_lines(transcript).size()));
    expect_no_resume_files();
}

// The recording decoded to 48 kHz mono samples with the built afconvert.
std::vector<int16_t> decoded_recording(const std::string& recording, const std::string& scratch) {
    const std::string program = QUORVEL_NATIVE_HOST_PATH;
    const std::string afconvert = program.substr(0, program.rfind('/')) + "/afconvert";
    const std::string decoded = scratch + "/decoded.wav";
    std::filesystem::remove(decoded);
    if (std::system(("'" + afconvert + "' -f WAVE -d LEI16@48000 -c 1 '" + recording + "' '" +
                     decoded + "'")
                        .c_str()) != 0)
        return {};
    return wav_samples(decoded);
}

double span_rms(const std::vector<int16_t>& samples, double from_seconds, double to_seconds) {
    const size_t begin = std::min(samples.size(), size_t(from_seconds * 48000));
    const size_t end = std::min(samples.size(), size_t(to_seconds * 48000));
    return rms(std::vector<int16_t>(samples.begin() + begin, samples.begin() + end));
}

TEST_F(HostResume, TakeOfAKilledHostIsJoinedBeforeTheNextResumeRecords) {
    record_take("Weekly Sync", "2026-03-04T09:30:00Z", false);
    const std::vector<int16_t> take_system = wav_samples(file("system-track.wav"));
    const std::vector<int16_t> take_microphone = wav_samples(file("microphone-track.wav"));
    ASSERT_EQ(take_microphone, near_);
    // Take 2: the host dies before its stop. Take 3 is stopped.
    record_take("Weekly Sync", "2026-03-04T09:30:00Z", true, TakeEnd::HostKilled);
    record_take("Weekly Sync", "2026-03-04T09:30:00Z", true);

    // Every take is on each track, in order, with silence between them.
    for (const auto& [name, take] : {std::pair{"system-track.wav", &take_system},
                                     std::pair{"microphone-track.wav", &take_microphone}}) {
        SCOPED_TRACE(name);
        const std::vector<int16_t> joined = wav_samples(file(name));
        ASSERT_EQ(find_copy(joined, *take, 0), 0u);
        const size_t second = find_copy(joined, *take, take->size());
        ASSERT_NE(second, std::string::npos);
        const size_t third = find_copy(joined, *take, second + take->size());
        ASSERT_NE(third, std::string::npos);
        EXPECT_EQ(third + take->size(), joined.size());
        EXPECT_EQ(
            std::vector<int16_t>(joined.begin() + second + take->size(), joined.begin() + third),
            std::vector<int16_t>(third - second - take->size(), 0));
    }
    // The recording holds the three takes too: none of their spans is silent.
    const std::vector<int16_t> system = wav_samples(file("system-track.wav"));
    const size_t second = find_copy(system, take_system, take_system.size());
    const size_t third = find_copy(system, take_system, second + take_system.size());
    const std::vector<int16_t> recording =
        decoded_recording(file("recording.mp3"), directory_.path());
    for (const size_t start : {size_t{0}, second, third}) {
        SCOPED_TRACE(start);
        EXPECT_GT(span_rms(recording, start / 48000.0, start / 48000.0 + 2.0), 100.0);
    }
    expect_no_resume_files();
}

TEST_F(HostResume, FirstTakeNeverStoppedIsTheBaseOfTheResumedRecording) {
    // The application goes away: released, never finalized.
    record_take("Weekly Sync", "2026-03-04T09:30:00Z", false, TakeEnd::ApplicationGone);
    ASSERT_EQ(file_size(file("recording.mp3")), 0u);
    record_take("Weekly Sync", "2026-03-04T11:00:00Z", true);
    // The first take's two seconds are heard, not silence.
    const std::vector<int16_t> mix = wav_samples(file("capture-temp.wav"));
    ASSERT_GE(mix.size(), 2u * 96000);
    EXPECT_GT(span_rms(mix, 0.0, 2.0), 100.0);
    const std::vector<int16_t> recording =
        decoded_recording(file("recording.mp3"), directory_.path());
    EXPECT_GT(span_rms(recording, 0.0, 2.0), 100.0);
    expect_no_resume_files();
}

TEST_F(HostResume, UnjoinableResumeIsRefusedBeforeItRecordsAndChangesNothing) {
    std::filesystem::create_directories(folder());
    directory_.write_file(
        "meeting/transcript.jsonl",
        "{\"id\":\"system-0\",\"startTimeSeconds\":1.0,\"endTimeSeconds\":1e300}\n");
    directory_.write_pcm16_wav("meeting/system-track.wav", 48000, 1, far_);
    directory_.write_file("meeting/recording.mp3", "");
    const auto listing = [&] {
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            entries.push_back(entry.path().filename().string() + "=" +
                              read_text(entry.path().string()));
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    const std::vector<std::string> before = listing();

    HostLineClient host(host_options());
    EXPECT_EQ(host.exchange(start_line("T", "2026-03-04T11:00:00Z", true)),
              R"({"type":"response","id":"s","ok":false,"error":"The existing recording is too )"
              R"(long to join a new take onto, so recording was not resumed."})"
              "\n");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HostResume, FolderFilesAreNeitherFollowedOutNorWaitedOn) {
    std::filesystem::create_directories(folder());
    // Outside the folder: a file a link in the folder points at, and the
    // place a dangling note link names.
    const std::string outside = directory_.write_file("outside.txt", "keep me");
    const std::string nowhere = directory_.path() + "/nowhere.md";
    std::filesystem::create_symlink(outside, file("system-track.wav"));
    std::filesystem::create_symlink(nowhere, file("note.md"));
    // What steps that died left behind.
    const std::vector<std::string> stale = {
        ".metadata.json.0123abcd-0123-4567-89ab-0123456789ab.tmp", "system-track.combining",
        "recording.mp3.partial-4242", "microphone-track.echo-free.writing"};
    for (const std::string& name : stale) directory_.write_file("meeting/" + name, "x");
    directory_.write_file("meeting/.note.md.0123abcd-0123-4567-89ab-0123456789ab.tmp", "app's");

    record_take("Weekly Sync", "2026-03-04T09:30:00Z", false);
    EXPECT_EQ(read_text(outside), "keep me");
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    EXPECT_TRUE(std::filesystem::is_symlink(file("note.md")));
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(file("system-track.wav"))));
    for (const std::string& name : stale) EXPECT_FALSE(exists(file(name))) << name;
    EXPECT_TRUE(exists(file(".note.md.0123abcd-0123-4567-89ab-0123456789ab.tmp")));

    // A FIFO in the transcript's place is unreadable, not waited on, and a
    // regular file takes its place at the stop.
    std::filesystem::remove(file("transcript.jsonl"));
    ASSERT_EQ(::mkfifo(file("transcript.jsonl").c_str(), 0600), 0);
    record_take("Weekly Sync", "2026-03-04T11:00:00Z", true);
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(file("transcript.jsonl"))));
    expect_no_resume_files();
}

}  // namespace
}  // namespace quorvel::testing_support
