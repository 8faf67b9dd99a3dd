// stopSession over scripted scenes with the real server: the finished
// meeting folder, the events of the stop, echo removal, the fallback to
// the saved tracks and a failing stop.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::testing_support {
namespace {

using common::JsonValue;

// The recording has to hold more than eight seconds at 16 kHz, because SetUp cuts its two
// stretches of speech out of the first seven.
const std::string JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";
// Holds the recorded loudspeaker echo and its reference. Only the echo removal test reads it, and
// that test fails when the folder is missing.
const std::string AEC_DIR = QUORVEL_SHARED_DATA_DIR "/aec";

// Gives each test its own scene directory with 16 kHz mono sources, a wrapper script around the
// real server and helpers that drive the host line by line. A test builds options, starts a
// recording, waits until the track files have their full size, optionally kills the live servers,
// then stops and reads the files in folder(). That order matters: a stop before the wait could cut
// the tracks short, and a kill before both servers run would miss one.
class HostStop : public ::testing::Test {
protected:
    // A failed fatal assertion in here makes GoogleTest skip the test body, so no test runs with
    // missing sources.
    void SetUp() override {
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        // Keeps the iterator arithmetic below in range: the furthest cut ends at sample 112000,
        // and this demands more than 128000.
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        // Two different stretches of speech, three seconds each.
        directory_.write_pcm16_wav("far.wav", 16000, 1,
                                   std::vector<int16_t>(jfk.begin(), jfk.begin() + 48000));
        // Seconds 4 to 7 of the speech, while far.wav holds seconds 0 to 3, so the two sources
        // share no sample. The samples stay in a member because tests compare the recorded
        // microphone track with them.
        near_ = std::vector<int16_t>(jfk.begin() + 64000, jfk.begin() + 112000);
        directory_.write_pcm16_wav("near.wav", 16000, 1, near_);
        directory_.write_pcm16_wav("silence.wav", 16000, 1, std::vector<int16_t>(48000, 0));
    }

    // A stand-in for the server program: it runs the real one, except that
    // the echo run exits with the status in the file "echo-exit" when that
    // exists, and once "fail-after" holds N, every server launched after
    // the N-th from then on exits 1 at once; once "fail-only" holds N, only
    // the server launched after the N-th does.
    std::string server_wrapper() {
        // The path is pasted between single quotes in the script, so it must not contain a single
        // quote itself.
        const std::string dir = directory_.path();
        // The echo branch comes first, so echo runs are not counted as launches. Counting starts
        // only once a fail file exists, which leaves out the live servers started earlier. n is
        // the number of counted launches before this one: with fail-after at 1, the first launch
        // sees 0 and runs, the second sees 1 and exits. With fail-only at 0, the first exits and
        // the second runs. exec replaces the shell, so the host's child process is the server
        // itself and a kill reaches it.
        const std::string script =
            "#!/bin/sh\n"
            "dir='" +
            dir +
            "'\n"
            "if [ \"$1\" = --cancel-echo ]; then\n"
            "  if [ -e \"$dir/echo-exit\" ]; then\n"
            "    echo 'echo tool broke' >&2; exit $(cat \"$dir/echo-exit\")\n"
            "  fi\n"
            "  exec '" QUORVEL_STT_SERVER_PATH
            "' \"$@\"\n"
            "fi\n"
            "if [ -e \"$dir/fail-after\" ] || [ -e \"$dir/fail-only\" ]; then\n"
            "  n=$(cat \"$dir/launches\" 2>/dev/null || echo 0)\n"
            "  echo $((n + 1)) > \"$dir/launches\"\n"
            "  [ -e \"$dir/fail-after\" ] && [ \"$n\" -ge \"$(cat \"$dir/fail-after\")\" ] && exit "
            "1\n"
            "  [ -e \"$dir/fail-only\" ] && [ \"$n\" -eq \"$(cat \"$dir/fail-only\")\" ] && exit "
            "1\n"
            "fi\n"
            "exec '" QUORVEL_STT_SERVER_PATH "' \"$@\"\n";
        // The host executes this file directly, so it needs the execute bits set below as well as
        // its #! line.
        const std::string path = directory_.write_file("server.sh", script);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Both sources are file names inside the scene directory. The scene's own options are kept
    // except for the server path and the read timeout.
    HostLineClient::Options host_options(const std::string& system_source,
                                         const std::string& microphone_source) {
        HostLineClient::Options options =
            scene_host(directory_, recording_scene(system_source, microphone_source));
        // Iterates by reference to change the entry in place. Appending a second one would leave
        // two values for the same variable.
        for (std::string& entry : options.extra_env) {
            if (entry.rfind("QUOR_VEL_STT_SERVER_PATH=", 0) == 0)
                entry = "QUOR_VEL_STT_SERVER_PATH=" + server_wrapper();
        }
        // Four minutes for a read, since a stop runs real transcription before its response
        // arrives.
        options.read_timeout_ms = 240'000;
        return options;
    }

    // The same path for every recording of a test, so a test that loops over cases has to remove
    // the folder before each one.
    std::string folder() const { return directory_.path() + "/meeting"; }

    // Starts a recording into folder() and waits until both live servers
    // run, so that killing them hits them and not their launch.
    void start(HostLineClient& host, const std::string& configuration_members = "",
               const std::string& model_path = MODEL_PATH, size_t live_servers = 2) {
        // The JSON is joined from plain text without escaping, so paths must hold no quotes or
        // backslashes. configuration_members lands inside transcriptionConfiguration straight
        // after modelPath and must therefore begin with a comma, as in
        // ,"speakerLabelingMode":"disabled". The final two braces close the configuration and the
        // command.
        const std::string line =
            R"({"id":"s","command":"startSession","title":"Weekly Sync",)"
            R"("startedAt":"2026-03-04T09:30:00Z","targetDirectory":")" +
            folder() + R"(","transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" +
            model_path + "\"" + configuration_members + "}}";
        // A fatal assertion in a helper returns from the helper only; the calling test carries on
        // with its next line.
        ASSERT_TRUE(host.send_line(line));
        // The response is the last line returned, so events sent before it come earlier in the
        // list.
        const std::vector<std::string> lines = read_until_response(host, "s");
        ASSERT_EQ(lines.back().rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u)
            << lines.back();
        // Both live transcribers' servers running; a loaded machine may take
        // seconds to start them.
        for (int i = 0; i < 6000 && running_child_pids(host.pid()).size() < live_servers; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Waits until the scene has delivered every sample of both sources
    // (the tracks grow as they are written), so the stop cuts nothing.
    void wait_until_recorded(size_t system_samples_48k, size_t microphone_samples) {
        // A track that does not exist yet counts as 0 bytes, so polling simply goes on until the
        // host creates it.
        const auto size_of = [](const std::string& path) {
            struct stat status {};
            return ::stat(path.c_str(), &status) == 0 ? size_t(status.st_size) : 0;
        };
        // Gives the scene 30 seconds, in steps of 10 ms.
        for (int i = 0; i < 3000; ++i) {
            // A 44-byte WAV header and two bytes per sample. Three seconds make 2 * 144000 + 44 =
            // 288044 bytes for the 48 kHz system track and 2 * 48000 + 44 = 96044 for the 16 kHz
            // microphone track.
            if (size_of(folder() + "/system-track.wav") >= 44 + 2 * system_samples_48k &&
                size_of(folder() + "/microphone-track.wav") >= 44 + 2 * microphone_samples)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Not fatal: the test goes on to the stop, and its later checks show what was recorded.
        ADD_FAILURE() << "the scene did not deliver its sources";
    }

    std::vector<std::string> stop(HostLineClient& host) {
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions only compile in
        // functions that return void.
        EXPECT_TRUE(host.send_line(R"({"id":"stop","command":"stopSession"})"));
        return read_until_response(host, "stop");
    }

    // Holds the sources, the scripts with their control files, and the meeting folder. GoogleTest
    // builds a new fixture for each test, so nothing carries over between tests, only between the
    // cases within one.
    SceneDirectory directory_;
    // What an untouched microphone track must equal, sample for sample.
    std::vector<int16_t> near_;
};

// Pins the full order of events for a stop in which nothing goes wrong, then checks each file of
// the meeting against the recorded input.
TEST_F(HostStop, CleanStopWritesTheMeetingAndReportsEachStepInOrder) {
    HostLineClient host(host_options("far.wav", "near.wav"));
    start(host);
    // far.wav has 48000 samples at 16 kHz, but the system track is written at 48 kHz, hence three
    // times as many.
    wait_until_recorded(144000, near_.size());
    const std::vector<std::string> lines = stop(host);
    ASSERT_EQ(lines.back(), stopped_answer("stop"));

    std::vector<std::string> steps;
    for (const std::string& line : lines) {
        // Segments are left out of the list, so the expected order does not depend on how many the
        // model produces; only their place is checked.
        const std::string step = describe(line);
        // Flushed live segments sit between the first two finalizing steps.
        if (step == "transcriptionSegment") {
            EXPECT_EQ(steps.back(), "finalizing: Transcribing the remaining audio.");
            continue;
        }
        steps.push_back(step);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "stopping: Stopping Tarn capture and finalizing.",
                         "finalizing: Transcribing the remaining audio.",
                         "finalizing: Removing speaker echo.",
                         "finalizing: Running local transcription.",
                         "finalizing: Identifying speakers.",
                         "finished",
                         "completed: Capture finalized.",
                         "response",
                     }));
    // The list ends with finished, completed and response, as just checked, so the third line from
    // the end carries the finished event.
    const JsonValue finished =
        *common::parse_json_value(lines[lines.size() - 3]).value().find("event");
    const JsonValue& metrics = *finished.find("metrics");
    EXPECT_EQ(metrics.find("audioSampleCount")->as_f64(), 144000.0);  // 3 s at 48 kHz
    EXPECT_EQ(metrics.find("microphoneSampleCount")->as_f64(), double(near_.size()));
    // Recomputes the peak from the source. The magnitude of -32768 is 32768, one more than a
    // positive 16-bit sample can hold, so it is capped at 32767.
    EXPECT_EQ(metrics.find("microphonePeakAmplitude")->as_f64(), [&] {
        int peak = 0;
        for (int16_t s : near_) peak = std::max(peak, std::min(32767, std::abs(int(s))));
        return double(peak);
    }());

    for (const char* track : {"system-track.wav", "microphone-track.wav", "capture-temp.wav"})
        expect_final_header(folder() + "/" + track);
    // The near end and the far end do not overlap in content, so echo
    // removal leaves the microphone track as it was recorded.
    EXPECT_EQ(wav_samples(folder() + "/microphone-track.wav"), near_);

    const std::vector<JsonValue> transcript = json_lines(read_text(folder() + "/transcript.jsonl"));
    const std::vector<JsonValue> speakers =
        json_lines(read_text(folder() + "/speaker-segments.jsonl"));
    // One speaker line for each transcript segment.
    EXPECT_EQ(speakers.size(), transcript.size());
    // Starts below zero so that a first segment at 0.0 passes. Equal start times pass too, since
    // segments of the two sources may begin together.
    double previous_start = -1.0;
    for (const JsonValue& segment : transcript) {
        const std::string source = member_text(segment, "source");
        EXPECT_TRUE(source == "microphone" || source == "system") << source;
        // Ids carry their source as a prefix, for example microphone-0.
        EXPECT_EQ(member_text(segment, "id").rfind(source + "-", 0), 0u);
        EXPECT_EQ(member_text(segment, "speakerLabel"), source == "microphone" ? "You" : "Speaker");
        const double start_time = segment.find("startTimeSeconds")->as_f64();
        EXPECT_GE(start_time, previous_start);
        previous_start = start_time;
    }
    const std::string speaker_map = read_text(folder() + "/speaker-map.json");
    // The quotes are part of the search, so an id such as speaker-10 would not count as a match.
    EXPECT_NE(speaker_map.find("\"speaker-1\""), std::string::npos) << speaker_map;
    EXPECT_NE(speaker_map.find("\"you\""), std::string::npos) << speaker_map;

    common::Result<JsonValue> metadata =
        common::parse_json_value(read_text(folder() + "/metadata.json"));
    ASSERT_TRUE(metadata.ok());
    // Pins the number of metadata members. Adding or removing one means changing this count and
    // the same count in the failed transcript test.
    EXPECT_EQ(metadata->as_object().size(), 37u);
    EXPECT_EQ(metadata->find("transcriptSegmentCount")->as_f64(), double(transcript.size()));
    EXPECT_EQ(metadata->find("notes")->as_array()[0].as_string(),
              "Tarn native capture host completed.");
    EXPECT_EQ(member_text(*metadata, "speakerLabelingStatus"), "completed");

    // recording.mp3 is real MP3 that decodes to the mix's length.
    const std::string mp3 = read_text(folder() + "/recording.mp3");
    ASSERT_GT(mp3.size(), 4u);
    // Rules out a WAV file stored under the .mp3 name.
    EXPECT_NE(mp3.substr(0, 4), "RIFF");
    const std::string program = QUORVEL_NATIVE_HOST_PATH;
    // The converter is looked up in the directory of the host program, so the two must be built or
    // installed side by side.
    const std::string afconvert = program.substr(0, program.rfind('/')) + "/afconvert";
    const std::string decoded = directory_.path() + "/decoded.wav";
    // std::system yields 0 only if the converter ran and succeeded. Decoding to 48 kHz mono makes
    // the sample count comparable with the mix.
    ASSERT_EQ(std::system(("'" + afconvert + "' -f WAVE -d LEI16@48000 -c 1 '" + folder() +
                           "/recording.mp3' '" + decoded + "'")
                              .c_str()),
              0);
    const double mix_samples = double(wav_samples(folder() + "/capture-temp.wav").size());
    // Allows 2400 samples, or 50 ms, either way, because MP3 works in whole frames and encoders
    // add padding.
    EXPECT_NEAR(double(wav_samples(decoded).size()), mix_samples, 48000 * 0.05);

    // The first stop ended the session, so a second one is refused with an error, yet the host
    // still answers it.
    EXPECT_EQ(stop_recording(host, "again"), R"({"type":"response","id":"again","ok":false,)"
                                             R"("error":"There is no active recording session."})"
                                             "\n");
    EXPECT_EQ(host.wait_exit(), 0);
}

// Covers two independent settings in one recording: a microphone that delivers only zeros, and a
// configuration without speaker labels.
TEST_F(HostStop, SilentMicrophoneIsDegradedAndDisabledLabellingLeavesSpeakersOut) {
    HostLineClient host(host_options("far.wav", "silence.wav"));
    start(host, R"(,"speakerLabelingMode":"disabled")");
    wait_until_recorded(144000, 48000);
    std::vector<std::string> steps;
    for (const std::string& line : stop(host)) {
        const std::string step = describe(line);
        // Keeps the first finalizing step and drops later ones. After stopping and degraded the
        // list has two entries, so the next finalizing line becomes steps[2]; from then on the
        // size exceeds 2 and further ones are skipped.
        if (step.rfind("finalizing", 0) == 0 && steps.size() > 2) continue;
        if (step != "transcriptionSegment") steps.push_back(step);
    }
    // Makes the three indexed reads below valid.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], "stopping: Stopping Tarn capture and finalizing.");
    EXPECT_EQ(steps[1],
              "degraded: Microphone input delivered buffers, but every sample was zero. Check "
              "macOS Microphone permission for the app launching Quorvel and the selected input "
              "device.");
    EXPECT_EQ(steps[2], "finalizing: Transcribing the remaining audio.");
    EXPECT_EQ(steps.back(), "response");
    // Closing the input lets the host finish, and its error output is read only after it has
    // exited, when it is complete.
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.read_stderr().find("Identifying speakers."), std::string::npos);

    for (const JsonValue& segment : json_lines(read_text(folder() + "/transcript.jsonl"))) {
        // The members must be absent altogether, not present with an empty or null value.
        EXPECT_EQ(segment.find("source"), nullptr);
        EXPECT_EQ(segment.find("speakerId"), nullptr);
        EXPECT_EQ(segment.find("speakerLabel"), nullptr);
    }
    EXPECT_EQ(read_text(folder() + "/speaker-segments.jsonl"), "");
    common::Result<JsonValue> map =
        common::parse_json_value(read_text(folder() + "/speaker-map.json"));
    ASSERT_TRUE(map.ok());
    const JsonValue* speakers = map->find("speakers");
    // The pointer is tested before its use on the next line. Disabled labelling still writes the
    // speakers member, as an empty array.
    ASSERT_TRUE(speakers && speakers->is_array());
    EXPECT_TRUE(speakers->as_array().empty());
    common::Result<JsonValue> metadata =
        common::parse_json_value(read_text(folder() + "/metadata.json"));
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(metadata->find("microphonePeakAmplitude")->as_f64(), 0.0);
}

// Both live runs break after all audio has arrived, so each source has to be transcribed again
// from its saved track, and the stop still succeeds.
TEST_F(HostStop, KilledLiveServersFallBackToTheWholeSavedTracks) {
    HostLineClient host(host_options("far.wav", "near.wav"));
    start(host);
    wait_until_recorded(144000, near_.size());
    // Expects exactly the two live servers. A different count means one had not started or had
    // already ended, and the fallback would not be tested for both sources.
    EXPECT_EQ(kill_children(host.pid()), 2);
    const std::vector<std::string> lines = stop(host);
    ASSERT_EQ(lines.back(), stopped_answer("stop"));

    // Two saved-track runs, each reaching its whole track.
    std::vector<JsonValue> progress;
    for (const std::string& line : lines) {
        if (describe(line) != "transcriptionProgress") continue;
        progress.push_back(
            *common::parse_json_value(line).value().find("event")->find("transcriptionProgress"));
    }
    std::vector<double> totals;
    // Keeps only events that report the end of a track. Two tracks with two such events each give
    // the four totals expected below.
    for (const JsonValue& p : progress) {
        if (p.find("percentage")->as_f64() == 1.0)
            totals.push_back(p.find("totalSeconds")->as_f64());
    }
    // Each run pushes its 3 s track as one chunk, then finalizes: one event
    // for the chunk and a last one, both at the whole track.
    EXPECT_EQ(totals, (std::vector<double>{3.0, 3.0, 3.0, 3.0}));
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    const std::string stderr_text = host.read_stderr();
    // The reason for each fallback goes to the error output, one message per source; the answer
    // itself does not mention it.
    for (const char* source : {"microphone", "system"}) {
        EXPECT_NE(stderr_text.find(std::string("[QuorvelNativeHost] live ") + source +
                                   " transcription failed; falling back to saved track: "),
                  std::string::npos)
            << stderr_text;
    }
    expect_final_header(folder() + "/microphone-track.wav");
    EXPECT_EQ(wav_samples(folder() + "/microphone-track.wav"), near_);
}

// Each way a source's transcript fails: the stop still writes the
// transcript with the other source's segments, the speaker files and the
// final metadata, which says that the stop failed and why, then answers
// the first failure with no event after it; the session ends.
TEST_F(HostStop, FailedTranscriptStillWritesTheMeetingFilesThenAnswersTheFailure) {
    // An existing file with unusable content, so that loading the model fails rather than finding
    // the file.
    const std::string bad_model = directory_.write_file("bad-model.bin", "not a model");
    struct Case {
        const char* name;
        const char* failing_launch_file;  // with its launch number, or null
        const char* launch_number;
        // Removes the explicit server path and narrows PATH, so the host finds no server by either
        // route.
        bool no_server_on_path;
        bool bad_model_in_process;
        const char* answer_prefix;
        const char* source_left;  // the source whose segments remain, or ""
        int finished_runs;        // saved-track runs told to their end; -1: not checked
    };
    // The microphone's fallback is launched before the system's. With fail-only at 0 it is the one
    // that fails, and the system's segments remain although their run reports no progress. With
    // fail-after at 1 it succeeds and reports its end, then the system's run fails. An empty
    // answer prefix accepts any error text.
    const std::vector<Case> cases = {
        {"microphone's saved-track fallback fails", "fail-only", "0", false, false,
         "failed to transcribe microphone track: ", "system", 0},
        {"system's saved-track fallback fails", "fail-after", "1", false, false,
         "failed to transcribe system track: ", "microphone", 1},
        {"no server on the search path", nullptr, "", true, false, "", "", 0},
        {"model the in-process backend cannot load", nullptr, "", false, true,
         "failed to transcribe microphone track: ", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the previous case would otherwise satisfy the checks below, and the full-sized
        // old tracks would end the wait early.
        std::filesystem::remove_all(folder());
        // A launch count left over would shift the next case. With launches still at 2, fail-after
        // at 1 would stop the microphone's run too, not only the system's.
        for (const char* name : {"fail-only", "fail-after", "launches"})
            ::unlink((directory_.path() + "/" + name).c_str());
        HostLineClient::Options options = host_options("far.wav", "near.wav");
        if (c.no_server_on_path) {
            // afconvert alone on the search path, and no server path.
            const std::string bin = directory_.path() + "/bin-without-server";
            std::filesystem::create_directories(bin);
            const std::string program = QUORVEL_NATIVE_HOST_PATH;
            // create_symlink throws when the name already exists, so any earlier link goes first.
            std::filesystem::remove(bin + "/afconvert");
            std::filesystem::create_symlink(program.substr(0, program.rfind('/')) + "/afconvert",
                                            bin + "/afconvert");
            // The old PATH has to go before the new one is appended; in the other order this would
            // erase the new entry as well.
            std::erase_if(options.extra_env, [](const std::string& entry) {
                return entry.rfind("QUOR_VEL_STT_SERVER_PATH=", 0) == 0 ||
                       entry.rfind("PATH=", 0) == 0;
            });
            options.extra_env.push_back("PATH=" + bin + ":/usr/bin:/bin");
        }
        if (c.bad_model_in_process)
            options.extra_env.push_back("QUORVEL_STT_DISABLE_PROCESS_WORKER=1");
        HostLineClient host(options);
        // The last two kinds of case have no server process to wait for. Asking for two would
        // spend the whole minute of polling.
        start(host, "", c.bad_model_in_process ? bad_model : MODEL_PATH,
              c.no_server_on_path || c.bad_model_in_process ? 0 : 2);
        wait_until_recorded(144000, near_.size());
        // The control file is written after the live servers have started and before they are
        // killed. That way they are not counted, and launch 0 is the first fallback run.
        if (c.failing_launch_file) {
            directory_.write_file(c.failing_launch_file, std::string(c.launch_number) + "\n");
            EXPECT_EQ(kill_children(host.pid()), 2);
        }
        const std::vector<std::string> lines = stop(host);
        const std::string& answer = lines.back();
        // The search is anchored at position 0, so the answer must begin with this text, and the
        // rest of the error is free.
        EXPECT_EQ(answer.rfind(R"({"type":"response","id":"stop","ok":false,"error":")" +
                                   std::string(c.answer_prefix),
                               0),
                  0u)
            << answer;
        // The failure ends the events: no later step is announced, and the
        // saved-track runs after it tell no progress.
        int finished_runs = 0;
        // Counts the events that report a whole track, matching the raw text. This relies on
        // percentage being the last member of its object and being written as 1.0.
        for (const std::string& line : lines) {
            EXPECT_NE(describe(line), "finished");
            EXPECT_NE(describe(line), "finalizing: Identifying speakers.");
            if (describe(line) == "transcriptionProgress" &&
                line.find(R"("percentage":1.0})") != std::string::npos)
                ++finished_runs;
        }
        // A run of a 3 s track tells its end twice: its one chunk and the finalize.
        if (c.finished_runs >= 0) {
            // For the failing system track this is 2 * 1 = 2 events; for the failing microphone
            // track it is 0.
            EXPECT_EQ(finished_runs, 2 * c.finished_runs);
        }
        EXPECT_EQ(stop_recording(host, "again"),
                  R"({"type":"response","id":"again","ok":false,)"
                  R"("error":"There is no active recording session."})"
                  "\n");
        host.close_input();
        EXPECT_EQ(host.wait_exit(), 0);

        const std::vector<JsonValue> transcript =
            json_lines(read_text(folder() + "/transcript.jsonl"));
        // Tests the first character: an empty string means that no source has segments left.
        if (*c.source_left) {
            EXPECT_FALSE(transcript.empty());
        } else {
            EXPECT_TRUE(transcript.empty());
        }
        for (const JsonValue& segment : transcript)
            EXPECT_EQ(member_text(segment, "source"), c.source_left);
        // Holds in the failed cases too: the speaker lines match the transcript, down to none for
        // an empty one.
        EXPECT_EQ(json_lines(read_text(folder() + "/speaker-segments.jsonl")).size(),
                  transcript.size());
        const std::string speaker_map = read_text(folder() + "/speaker-map.json");
        // The speaker map lists this speaker even when the transcript has no segments.
        EXPECT_NE(speaker_map.find("\"speaker-1\""), std::string::npos) << speaker_map;
        common::Result<JsonValue> metadata =
            common::parse_json_value(read_text(folder() + "/metadata.json"));
        ASSERT_TRUE(metadata.ok());
        EXPECT_EQ(metadata->as_object().size(), 37u);
        EXPECT_NE(member_text(*metadata, "endedAt"), "");
        // The notes hold the answer's error, not the completed note.
        const std::string error = answer_error(answer);
        // The pointer, the type and the size are checked before the first element is read below.
        const JsonValue* notes = metadata->find("notes");
        ASSERT_TRUE(notes && notes->is_array() && !notes->as_array().empty());
        EXPECT_EQ(notes->as_array()[0].as_string(), error);
        EXPECT_EQ(member_text(*metadata, "speakerLabelingStatus"), "failed");
        // A failed transcript does not hold back the audio export; the MP3 must also be longer
        // than a bare 44-byte WAV header.
        EXPECT_TRUE(metadata->find("recordingExported")->as_bool());
        EXPECT_EQ(metadata->find("transcriptSegmentCount")->as_f64(), double(transcript.size()));
        EXPECT_GT(read_text(folder() + "/recording.mp3").size(), 44u);
        expect_final_header(folder() + "/system-track.wav");
    }
}

// A stand-in server: the microphone's live run gets one final segment for
// each of its first three chunks and a refusal for the fourth; every other
// live request succeeds with nothing. A saved-track run is refused at its
// start, or, once the file "saved-track-works" exists, gives one segment
// per chunk. The echo tool exits 1.
constexpr const char* STAND_IN_SERVER = R"(#!/usr/bin/env python3
import json, os, struct, sys
if len(sys.argv) > 1:
    sys.exit(1)
saved_works = os.path.exists(os.path.join(os.path.dirname(sys.argv[0]), "saved-track-works"))
requests, replies = sys.stdin.buffer, sys.stdout.buffer
def segment(id, start):
    return {"id": id, "text": "words of " + id, "isPreview": False,
            "startTimeSeconds": start, "endTimeSeconds": start + 0.5}
while True:
    head = requests.read(4)
    if len(head) < 4:
        break
    request = json.loads(requests.read(struct.unpack(">I", head)[0]))
    id, command = request["id"], request["command"]
    reply = {"version": 4, "id": id, "success": True}
    refusal = {"version": 4, "id": id, "success": False,
               "error": {"code": "runtime_error", "message": "refused"}}
    live_chunk = "-microphone-live-chunk-"
    if command == "start_session" and "-live-" not in id and not saved_works:
        reply = refusal
    elif command == "push_audio_chunk" and live_chunk in id:
        index = int(id.split(live_chunk)[1].split("-")[0])
        if index == 3:
            reply = refusal
        elif index < 3:
            reply["segments"] = [segment("live-%d" % index, float(index))]
    elif command == "push_audio_chunk" and "-live-" not in id:
        index = int(id.split("-chunk-")[1].split("-")[0])
        reply["segments"] = [segment("saved-%d" % index, 5.0 * index)]
    data = json.dumps(reply).encode()
    replies.write(struct.pack(">I", len(data)) + data)
    replies.flush()
    if command == "shutdown":
        break
)";

// The microphone's live run fails at its fourth chunk, after the
// application was given the segments of the first three. A saved-track run
// that fails too leaves those three in the meeting's files, which the
// failed stop writes; one that succeeds replaces them.
TEST_F(HostStop, LiveLinesOfASourceStayWhenItsSavedTrackCannotReplaceThem) {
    // The whole recording instead of near_, because the live run must reach its fourth chunk to be
    // refused.
    const std::vector<int16_t> speech = wav_samples(JFK_WAV);
    directory_.write_pcm16_wav("long-near.wav", 16000, 1, speech);
    // This script replaces the real server. It treats any argument as an echo run and exits 1, and
    // it looks for its flag file in its own directory, so both files must lie in the scene
    // directory.
    const std::string server = directory_.write_file("stand-in-server.py", STAND_IN_SERVER);
    ::chmod(server.c_str(), 0755);
    struct Case {
        const char* name;
        bool saved_track_works;
        std::vector<std::string> microphone_ids;
    };
    const std::vector<Case> cases = {
        {"saved track refused", false, {"live-0", "live-1", "live-2"}},
        {"saved track transcribed", true, {"saved-0", "saved-1", "saved-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        std::filesystem::remove(directory_.path() + "/saved-track-works");
        if (c.saved_track_works) directory_.write_file("saved-track-works", "");
        // Builds on scene_host directly, because host_options would put in the wrapper around the
        // real server.
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("far.wav", "long-near.wav"));
        for (std::string& entry : options.extra_env) {
            if (entry.rfind("QUOR_VEL_STT_SERVER_PATH=", 0) == 0)
                entry = "QUOR_VEL_STT_SERVER_PATH=" + server;
        }
        options.read_timeout_ms = 240'000;
        HostLineClient host(options);
        start(host);
        wait_until_recorded(144000, speech.size());
        const std::vector<std::string> lines = stop(host);

        // The application was told the live run's three lines at the stop.
        std::vector<std::string> told;
        // start read no further than its own response, so segments reported during the recording
        // show up here along with those flushed by the stop.
        for (const std::string& line : lines) {
            if (describe(line) == "transcriptionSegment") told.push_back(string_member(line, "id"));
        }
        EXPECT_EQ(told, (std::vector<std::string>{"live-0", "live-1", "live-2"}));
        const std::string& answer = lines.back();
        if (c.saved_track_works) {
            EXPECT_EQ(answer, stopped_answer("stop"));
        } else {
            EXPECT_EQ(answer_error(answer),
                      "failed to transcribe microphone track: Local transcription failed; "
                      "recording was still saved. runtime_error: refused");
        }
        host.close_input();
        EXPECT_EQ(host.wait_exit(), 0);

        std::vector<std::string> ids;
        for (const JsonValue& segment : json_lines(read_text(folder() + "/transcript.jsonl"))) {
            // The system source adds no lines: its live chunks succeed without segments, so it has
            // nothing to merge and no need of a fallback.
            EXPECT_EQ(member_text(segment, "source"), "microphone");
            EXPECT_EQ(member_text(segment, "speakerLabel"), "You");
            ids.push_back(member_text(segment, "id"));
        }
        // The ids come out as microphone-0 to microphone-2 in both cases, so they cannot tell live
        // lines from saved ones.
        std::vector<std::string> expected_ids;
        for (size_t i = 0; i < c.microphone_ids.size(); ++i)
            expected_ids.push_back("microphone-" + std::to_string(i));
        // The merge numbers the lines by source; their text tells where
        // they came from.
        EXPECT_EQ(ids, expected_ids);
        std::vector<std::string> texts;
        for (const JsonValue& segment : json_lines(read_text(folder() + "/transcript.jsonl")))
            texts.push_back(member_text(segment, "text"));
        std::vector<std::string> expected_texts;
        for (const std::string& id : c.microphone_ids) expected_texts.push_back("words of " + id);
        EXPECT_EQ(texts, expected_texts);
        EXPECT_EQ(json_lines(read_text(folder() + "/speaker-segments.jsonl")).size(), 3u);
        common::Result<JsonValue> metadata =
            common::parse_json_value(read_text(folder() + "/metadata.json"));
        ASSERT_TRUE(metadata.ok());
        EXPECT_EQ(metadata->find("transcriptSegmentCount")->as_f64(), 3.0);
        // A failed stop puts its error first in the notes, the same text that it answered.
        EXPECT_EQ(
            metadata->find("notes")->as_array()[0].as_string(),
            c.saved_track_works ? "Tarn native capture host completed." : answer_error(answer));
    }
}

TEST_F(HostStop, EchoRemovalReplacesTheMicrophoneTrackOnlyWhenItApplies) {
    // Missing shared recordings fail the test rather than skip it unnoticed.
    ASSERT_TRUE(exists(AEC_DIR + "/farend-singletalk-mic.wav"))
        << "the shared echo recordings are missing from " << AEC_DIR
        << "; configure with -DQUORVEL_SHARED_DATA_DIR=<the folder holding aec/>";
    // The first five seconds: enough for the delay search, and short to
    // transcribe.
    const auto first_seconds = [](std::vector<int16_t> samples) {
        // Takes at most 80000 samples. Without the minimum, resize would pad a shorter recording
        // with zeros.
        samples.resize(std::min<size_t>(samples.size(), 5 * 16000));
        return samples;
    };
    const std::vector<int16_t> echo_mic =
        first_seconds(wav_samples(AEC_DIR + "/farend-singletalk-mic.wav"));
    directory_.write_pcm16_wav("echo-mic.wav", 16000, 1, echo_mic);
    // The reference plays as the system source while the microphone source holds its echo, which
    // is the pairing that echo removal needs.
    const std::vector<int16_t> reference =
        first_seconds(wav_samples(AEC_DIR + "/farend-singletalk-reference.wav"));
    directory_.write_pcm16_wav("echo-ref.wav", 16000, 1, reference);
    struct Case {
        const char* name;
        const char* system_source;
        bool echo_tool_fails;
        bool replaced;
    };
    // Only the first case may change the track. A silent system source gives nothing to remove,
    // and a failing tool must leave the recording alone without failing the stop.
    const std::vector<Case> cases = {
        {"the microphone hears the loudspeaker", "echo-ref.wav", false, true},
        {"a silent system source", "silence.wav", false, false},
        {"the echo tool exits 3", "echo-ref.wav", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((directory_.path() + "/echo-exit").c_str());
        // The wrapper prints this file's content as its exit status, so the echo run ends with 3;
        // without the file it runs the real tool.
        if (c.echo_tool_fails) directory_.write_file("echo-exit", "3\n");
        std::filesystem::remove_all(folder());
        HostLineClient host(host_options(c.system_source, "echo-mic.wav"));
        start(host, R"(,"speakerLabelingMode":"disabled")");
        // Sizes are in 48 kHz samples. The silent source has 48000 samples at 16 kHz and makes
        // 144000; a five-second reference has 80000 and makes 240000.
        wait_until_recorded(
            std::string(c.system_source) == "silence.wav" ? 144000 : reference.size() * 3,
            echo_mic.size());
        // The stop succeeds in all three cases, including the one where the echo tool fails.
        ASSERT_EQ(stop(host).back(), stopped_answer("stop"));
        host.close_input();
        ASSERT_EQ(host.wait_exit(), 0);
        const std::string stderr_text = host.read_stderr();

        const std::vector<int16_t> track = wav_samples(folder() + "/microphone-track.wav");
        // The intermediate file must be gone whether its content replaced the track or was not
        // used.
        EXPECT_FALSE(exists(folder() + "/microphone-track.echo-free.wav"));
        if (c.replaced) {
            EXPECT_NE(stderr_text.find(R"([QuorvelNativeHost] echo report {"applied":true)"),
                      std::string::npos)
                << stderr_text;
            // Everything the microphone heard was echo: at least 20 dB of it goes.
            EXPECT_LT(rms(track), rms(echo_mic) / 10.0);
        } else {
            // Exact equality: when removal does not apply, not a single sample may differ from the
            // source.
            EXPECT_EQ(track, echo_mic);
        }
        if (c.echo_tool_fails) {
            // The tail of this message is what the wrapper wrote to its error output, so the host
            // passes on the tool's own explanation.
            EXPECT_NE(stderr_text.find("[QuorvelNativeHost] echo removal failed: echo tool broke"),
                      std::string::npos)
                << stderr_text;
        }
    }
}

}  // namespace
}  // namespace quorvel::testing_support
