// What stands in a meeting folder never ends or hangs the host: files far
// larger than any meeting's are refused with a clear error, entries that
// are not regular files where the host writes are replaced, links are not
// read through, and a last line that a full disk cut short is ended.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"
#include "quorvel/common/json_value.h"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;

const std::string JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";
constexpr off_t ONE_TIB = off_t{1} << 40;

bool is_regular(const std::string& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// The lines of `text` that do not parse as JSON.
std::vector<std::string> unparsed_lines(const std::string& text) {
    std::vector<std::string> bad;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        if (!common::parse_json_value(line).ok()) bad.push_back(line);
        begin = end + 1;
    }
    return bad;
}

class HostFolderFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        near_ = write_speech_sources(directory_, jfk);
        fs::create_directories(folder());
    }

    std::string folder() const { return directory_.path() + "/meeting"; }
    std::string file(const std::string& name) const { return folder() + "/" + name; }

    HostLineClient::Options host_options() const {
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("far.wav", "near.wav"));
        options.read_timeout_ms = 240'000;
        return options;
    }

    std::string start_line(bool resume) const {
        return R"({"id":"s","command":"startSession","title":"Weekly Sync",)"
               R"("startedAt":"2026-03-04T11:00:00Z","targetDirectory":")" +
               folder() + R"(","resume":)" + (resume ? "true" : "false") +
               R"(,"transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" +
               MODEL_PATH + R"("}})";
    }

    // Starts a session and waits until its tracks hold every sample of the
    // sources; `while_recording` then runs before the stop. Gives the stop's
    // answer.
    template <typename WhileRecording>
    std::string record_and_stop(bool resume, WhileRecording while_recording) {
        HostLineClient host(host_options());
        EXPECT_TRUE(host.send_line(start_line(resume)));
        const std::string started = read_until_response(host, "s").back();
        EXPECT_EQ(started.rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u) << started;
        const std::string suffix = resume ? ".resume.wav" : ".wav";
        EXPECT_TRUE(wait_until_tracks_recorded(file("system-track" + suffix), 96000,
                                               file("microphone-track" + suffix), near_.size()));
        while_recording();
        const std::string answer = stop_recording(host, "stop");
        EXPECT_EQ(host.wait_exit(), 0);
        return answer;
    }

    void make_sparse(const std::string& name) {
        directory_.write_file("meeting/" + name, "");
        ASSERT_EQ(::truncate(file(name).c_str(), ONE_TIB), 0) << name;
    }

    SceneDirectory directory_;
    std::vector<int16_t> near_;
};

TEST_F(HostFolderFiles, HugeSparseMeetingFilesAreRefusedOrReplacedNeverACrash) {
    // An earlier transcript far larger than any meeting's cannot be resumed
    // after: its lines could not be counted. The host answers and goes on.
    directory_.write_file("meeting/recording.mp3", "");
    make_sparse("transcript.jsonl");
    {
        HostLineClient host(host_options());
        EXPECT_EQ(host.exchange(start_line(true)),
                  R"({"type":"response","id":"s","ok":false,"error":")" + file("transcript.jsonl") +
                      R"x(: file too large: 1099511627776 bytes (max 67108864)"})x"
                      "\n");
        EXPECT_EQ(host.exchange(R"({"id":"again","command":"stopSession"})"),
                  R"({"type":"response","id":"again","ok":false,)"
                  R"("error":"There is no active recording session."})"
                  "\n");
        EXPECT_EQ(host.wait_exit(), 0);
    }
    EXPECT_EQ(file_size(file("transcript.jsonl")), size_t(ONE_TIB));

    // Metadata and a speaker map that large are damaged ones: the stop,
    // after joining the take, writes both whole again.
    const std::string earlier = R"({"id":"system-0","startTimeSeconds":0.5,"endTimeSeconds":1.0})";
    directory_.write_file("meeting/transcript.jsonl", earlier + "\n");
    make_sparse("metadata.json");
    make_sparse("speaker-map.json");
    EXPECT_EQ(record_and_stop(true, [] {}), stopped_answer("stop"));

    EXPECT_LT(file_size(file("metadata.json")), 10000u);
    common::Result<JsonValue> metadata = common::parse_json_value(read_text(file("metadata.json")));
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(member_text(*metadata, "startedAt"), "2026-03-04T11:00:00Z");
    const std::string transcript = read_text(file("transcript.jsonl"));
    EXPECT_EQ(transcript.rfind(earlier + "\n", 0), 0u);
    EXPECT_EQ(metadata->find("transcriptSegmentCount")->as_f64(),
              double(json_lines(transcript).size()));
    common::Result<JsonValue> speaker_map =
        common::parse_json_value(read_text(file("speaker-map.json")));
    ASSERT_TRUE(speaker_map.ok()) << read_text(file("speaker-map.json"));
    EXPECT_EQ(speaker_map->find("speakers")->as_array().size(), 2u);
}

// A FIFO that a program holds open where the mix goes would take the whole
// mix into its pipe and wait for good; a FIFO without a reader would fail
// each stop; a device would get the track written into it. Each is replaced
// by a new file, never opened.
TEST_F(HostFolderFiles, FifosAndDevicesWhereTheHostWritesAreReplacedNotOpened) {
    const std::string held = directory_.path() + "/held-fifo";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    const int reader = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::link(held.c_str(), file("capture-temp.wav").c_str()), 0);
    ASSERT_EQ(::mkfifo(file("system-track.wav").c_str(), 0600), 0);
    // Only a privileged user can make the device (the one behind /dev/full).
    const bool device =
        ::mknod(file("microphone-track.wav").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;

    EXPECT_EQ(record_and_stop(false, [] {}), stopped_answer("stop"));

    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing went into the pipe
    ::close(reader);
    for (const std::string name : {"capture-temp.wav", "system-track.wav", "microphone-track.wav"})
        EXPECT_TRUE(is_regular(file(name))) << name;
    EXPECT_EQ(wav_samples(file("system-track.wav")).size(), 96000u);
    EXPECT_EQ(wav_samples(file("capture-temp.wav")).size(), 96000u);
    if (device) {
        EXPECT_EQ(wav_samples(file("microphone-track.wav")), near_);
    }
}

// A resumed folder whose files are links to files elsewhere: none of them
// is the meeting's. Nothing is read through them (the take starts at 0, the
// outside text and samples stay out of the meeting) and nothing is written
// through them; the meeting's own files take their places.
TEST_F(HostFolderFiles, LinksInAResumedFolderAreNotTheMeetingsFiles) {
    fs::create_directories(directory_.path() + "/outside");
    const std::vector<std::pair<std::string, std::string>> outside_files = {
        {"transcript.jsonl",
         R"({"id":"outside","startTimeSeconds":1.0,"endTimeSeconds":500.0,"text":"OUTSIDE"})"
         "\n"},
        {"stt-chunks.jsonl", R"({"chunkID":"OUTSIDE"})"
                             "\n"},
        {"speaker-segments.jsonl", R"({"speakerId":"OUTSIDE"})"
                                   "\n"},
        {"metadata.json", R"({"startedAt":"1999-01-01T00:00:00Z","OUTSIDE":true})"},
        {"speaker-map.json", R"({"speakers":[{"speakerId":"OUTSIDE"}]})"},
    };
    for (const auto& [name, text] : outside_files) {
        fs::create_symlink(directory_.write_file("outside/" + name, text), file(name));
    }
    // Ten seconds of samples the take must not be joined onto.
    const std::vector<int16_t> outside_samples(480000, 1234);
    fs::create_symlink(
        directory_.write_pcm16_wav("outside/system-track.wav", 48000, 1, outside_samples),
        file("system-track.wav"));
    directory_.write_file("meeting/recording.mp3", "");

    // The ledger's first lines, which carry the take's offset.
    std::string ledger_while_recording;
    EXPECT_EQ(record_and_stop(true,
                              [&] {
                                  for (int i = 0;
                                       i < 3000 && read_text(file("stt-chunks.jsonl")).empty(); ++i)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                  ledger_while_recording = read_text(file("stt-chunks.jsonl"));
                              }),
              stopped_answer("stop"));

    for (const auto& [name, text] : outside_files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_text(directory_.path() + "/outside/" + name), text);
        EXPECT_TRUE(is_regular(file(name)));
        EXPECT_EQ(read_text(file(name)).find("OUTSIDE"), std::string::npos)
            << read_text(file(name));
    }
    EXPECT_EQ(wav_samples(directory_.path() + "/outside/system-track.wav"), outside_samples);
    EXPECT_TRUE(is_regular(file("system-track.wav")));
    EXPECT_EQ(wav_samples(file("system-track.wav")).size(), 96000u);

    // The take starts at 0 on the meeting's time line.
    const std::vector<JsonValue> ledger = json_lines(ledger_while_recording);
    ASSERT_FALSE(ledger.empty());
    EXPECT_EQ(ledger[0].find("startTimeSeconds")->as_f64(), 0.0);
    common::Result<JsonValue> metadata = common::parse_json_value(read_text(file("metadata.json")));
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(member_text(*metadata, "startedAt"), "2026-03-04T11:00:00Z");
}

// A full disk can cut the last line of a folder's JSON lines short; the
// next take's lines start on a line of their own, so that every one of them
// can be read.
TEST_F(HostFolderFiles, CutLastLinesAreEndedBeforeTheResumedTakesLines) {
    const std::vector<std::pair<std::string, std::string>> cut = {
        {"stt-chunks.jsonl", R"({"chunkID":"a","status":"queued"})"
                             "\n"
                             R"({"chunkID":"a","sta)"},
        {"transcript.jsonl", R"({"id":"system-0","startTimeSeconds":0.5,"endTimeSeconds":1.0})"
                             "\n"
                             R"({"id":"system-1","startTi)"},
        {"speaker-segments.jsonl", R"({"confidence":1,"endTimeSeconds":1.0,"provider")"},
    };
    for (const auto& [name, text] : cut) directory_.write_file("meeting/" + name, text);
    directory_.write_file("meeting/recording.mp3", "");

    EXPECT_EQ(record_and_stop(true, [] {}), stopped_answer("stop"));

    for (const auto& [name, text] : cut) {
        SCOPED_TRACE(name);
        const std::string now = read_text(file(name));
        ASSERT_EQ(now.rfind(text + "\n", 0), 0u) << now;
        EXPECT_GT(now.size(), text.size() + 1);  // the take added lines
        EXPECT_EQ(unparsed_lines(now), std::vector<std::string>{text.substr(text.rfind('\n') + 1)});
    }
}

}  // namespace
}  // namespace quorvel::testing_support
