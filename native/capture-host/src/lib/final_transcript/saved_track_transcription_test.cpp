/*
 * Runs transcribe_saved_track against a speech server held in memory and checks the requests it
 * sends, the progress events it writes and the segments or error it gives back. The fixture joins
 * three parts: a track file in a scratch directory, an exchanger reading and writing the fake
 * server's two streams, and a host output over a writer that collects text or fails on purpose.
 * Everything runs on one thread, because the fake answers a frame inside the write that completes
 * it, so the reply is waiting before the exchanger reads. The chunk length is also tested alone,
 * against the real size of an encoded push.
 */
#include "lib/final_transcript/saved_track_transcription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/audio/track_test_support.h"
#include "lib/final_transcript/final_transcript_test_support.h"
#include "lib/protocol/host_output_test_support.h"
#include "lib/stt/local_stt_records.h"
#include "lib/stt/stt_request_ids.h"
#include "quorvel/common/frame_codec.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using namespace testing_support;
using common::JsonValue;

// A server held in memory: each complete request frame written to
// `requests()` is decoded, kept, and answered at once into `responses()`.
// Pushes answer with `push_segments[index]` when given, the finalize with
// `finish_segments`; the request whose command is `fail_command` (and, for
// pushes, whose chunk is `fail_chunk`) is refused.
class FakeSttServer {
public:
    // In order of arrival, refused requests included. It grows over all the runs made on one
    // server, so a test that runs twice on the same server has to clear it.
    std::vector<JsonValue> received;
    std::vector<size_t> payload_bytes;  // of each received request
    std::vector<std::string> push_segments;
    std::string finish_segments;
    std::string fail_command;
    // Counted from 0 over the pushes received, so 2 refuses the third push. It has no effect when
    // another command is the one to fail.
    size_t fail_chunk = 0;

    common::ByteWriter& requests() { return requests_; }
    common::ByteReader& responses() { return responses_; }

    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const JsonValue& request : received)
            out.push_back(request.find("command")->as_string());
        return out;
    }
    // The pointers lead into `received`, so they hold only until that vector grows or is cleared;
    // take them after the run.
    std::vector<const JsonValue*> pushes() const {
        std::vector<const JsonValue*> out;
        for (const JsonValue& request : received) {
            if (request.find("command")->as_string() == "push_audio_chunk") out.push_back(&request);
        }
        return out;
    }

private:
    class Requests : public common::ByteWriter {
    public:
        explicit Requests(FakeSttServer& server) : server_(server) {}
        // Gathers bytes until a frame is whole, since a write may end in the middle of one or
        // carry several. A frame is a four-byte length and then the payload: with a length of 10
        // and 12 bytes pending, the loop stops and waits for the last 2.
        common::Result<size_t> write_some(std::span<const char> bytes) override {
            pending_.append(bytes.data(), bytes.size());
            while (pending_.size() >= 4) {
                const uint32_t length =
                    common::decode_frame_length(std::span<const char, 4>(pending_.data(), 4));
                if (pending_.size() < 4 + length) break;
                // Answered before this write returns. If the reply came later, the single-threaded
                // reader would find no bytes and take the server for gone.
                server_.answer(pending_.substr(4, length));
                pending_.erase(0, 4 + length);
            }
            return bytes.size();
        }

    private:
        FakeSttServer& server_;
        std::string pending_;
    };

    class Responses : public common::ByteReader {
    public:
        // Bytes already read stay in `bytes` and only `offset` moves on, so answer() can append at
        // any time. A small buffer gets a reply in several pieces.
        common::Result<size_t> read_some(std::span<char> buffer) override {
            const size_t n = std::min(buffer.size(), bytes.size() - offset);
            std::memcpy(buffer.data(), bytes.data() + offset, n);
            offset += n;
            return n;  // 0 once everything was read: the server has gone
        }
        std::string bytes;
        size_t offset = 0;
    };

    // Returns void because a failing ASSERT_TRUE leaves the function with a plain return.
    void answer(const std::string& payload) {
        auto request = common::parse_json_value(payload);
        ASSERT_TRUE(request.ok()) << payload.substr(0, 200);
        // Kept before the refusal is decided, so that commands() also lists the request that
        // failed.
        received.push_back(*request);
        payload_bytes.push_back(payload.size());
        const std::string command = request->find("command")->as_string();
        const std::string id = request->find("id")->as_string();
        // The request is already in `received`, so the first push gets 0. Before any push the
        // subtraction wraps to the largest size_t, which has no effect because both conditions
        // below look at the command before they use `chunk`.
        const size_t chunk = pushes().size() - 1;
        std::string members = "\"success\":true";
        // An empty `fail_command` equals none of the commands sent, so by default nothing is
        // refused.
        if (command == fail_command && (command != "push_audio_chunk" || chunk == fail_chunk)) {
            members =
                "\"success\":false,\"error\":{\"code\":\"runtime_error\",\"message\":\"refused\"}";
        } else if (command == "push_audio_chunk" && chunk < push_segments.size()) {
            // The string is pasted in as raw JSON and must be a whole array. Pushes past the end
            // of the list get a reply without a "segments" member, the case in which
            // append_segments adds nothing.
            members += ",\"segments\":" + push_segments[chunk];
        } else if (command == "finalize_session" && !finish_segments.empty()) {
            members += ",\"segments\":" + finish_segments;
        }
        const std::string reply = "{\"version\":4,\"id\":\"" + id + "\"," + members + "}";
        const auto header = common::encode_frame_length(static_cast<uint32_t>(reply.size()));
        responses_.bytes.append(header.data(), header.size());
        responses_.bytes += reply;
    }

    // Keeps a reference to this object, so a server must stay in place while an exchanger uses its
    // streams.
    Requests requests_{*this};
    Responses responses_;
};

// One final segment as the server would send it. The id goes in unescaped, and an empty one leaves
// the id to be filled in by fill_empty_segment_ids.
std::string segment(const std::string& id) {
    return "{\"id\":\"" + id +
           "\",\"text\":\"words\",\"isPreview\":false,\"startTimeSeconds\":0.0,"
           "\"endTimeSeconds\":1.0}";
}

// Fails the `fail_at`-th write (counted from 1) and every later one; each
// event line is one write.
class WriterFailingAt : public common::ByteWriter {
public:
    explicit WriterFailingAt(int fail_at) : fail_at_(fail_at) {}
    common::Result<size_t> write_some(std::span<const char> bytes) override {
        // A refused write adds nothing to `text`, so the events found there are exactly those
        // written before the failure.
        if (++writes_ >= fail_at_) return common::Error("Broken pipe (os error 32)");
        text.append(bytes.data(), bytes.size());
        return bytes.size();
    }
    std::string text;

private:
    int fail_at_;
    int writes_ = 0;
};

class SavedTrackTranscriptionTest : public ScratchDirectoryTest {
protected:
    common::Result<std::vector<TranscriptSegment>> run(const std::string& track,
                                                       common::ByteWriter& sink) {
        return run(server_, track, sink);
    }
    // Output and exchanger are new for each run, while the server belongs to the caller and can be
    // inspected afterwards. The source is fixed, which is why the expected ids all begin with
    // "native-host-microphone-" or "microphone-".
    common::Result<std::vector<TranscriptSegment>> run(FakeSttServer& server,
                                                       const std::string& track,
                                                       common::ByteWriter& sink) {
        HostOutput output(sink);
        SttStreamExchanger exchanger(server.requests(), server.responses());
        return transcribe_saved_track(exchanger, configuration_, track, "microphone", output);
    }

    FakeSttServer server_;
    CaptureTranscriptionConfiguration configuration_;
};

TEST_F(SavedTrackTranscriptionTest, AMissingOrEmptyTrackReportsZeroProgressAndSendsNothing) {
    write_bytes(path("header-only.wav"), track_file(48000, {}));
    write_bytes(path("one-byte.wav"), [] {
        auto bytes = track_file(48000, {});
        // Half of a 16-bit sample, so the track has data but still no whole sample and must count
        // as empty.
        bytes.push_back(7);
        return bytes;
    }());
    for (const char* name : {"missing.wav", "header-only.wav", "one-byte.wav"}) {
        SCOPED_TRACE(name);
        StringWriter sink;
        auto result = run(path(name), sink);
        ASSERT_TRUE(result.ok()) << result.error().chain_text();
        EXPECT_TRUE(result->empty());
        EXPECT_EQ(progress_events(sink.text),
                  (std::vector<TranscriptionProgress>{{0.0, 0.0, 0.0}}));
        // With no duration the run returns before start_session, so there is no session to
        // finalize or cancel either. The list is not cleared between the names, as it has to stay
        // empty through all three.
        EXPECT_TRUE(server_.received.empty());
    }
}

TEST_F(SavedTrackTranscriptionTest, PushesFiveSecondChunksAndReportsProgressAfterEach) {
    // Five seconds at 48 kHz are 240000 samples, so one sample is left for a second push. The two
    // marked samples are the first of each chunk: 16384 / 32768 arrives as 0.5 and -32768 / 32768
    // as -1.0.
    std::vector<int16_t> samples(240001, 0);
    samples[0] = 16384;
    samples[240000] = -32768;
    write_track(path("track.wav"), 48000, samples);
    // Switched on here so that the check on the start request shows the run turning it off, while
    // the model identifier passes through unchanged.
    configuration_.emitPreviewSegments = true;
    configuration_.modelIdentifier = "base";
    // Three segments in all: an unnamed and a named one from the first push, none from the second,
    // and an unnamed one from the finalize. The last is at position 2 because the named one counts
    // too.
    server_.push_segments = {"[" + segment("") + "," + segment("named") + "]", "[]"};
    server_.finish_segments = "[" + segment("") + "]";

    StringWriter sink;
    auto result = run(path("track.wav"), sink);
    ASSERT_TRUE(result.ok()) << result.error().chain_text();

    EXPECT_EQ(server_.commands(),
              (std::vector<std::string>{"start_session", "push_audio_chunk", "push_audio_chunk",
                                        "finalize_session"}));
    const JsonValue& start = server_.received[0];
    const std::string session_id = start.find("sessionID")->as_string();
    EXPECT_EQ(session_id.rfind("native-host-microphone-session-", 0), 0u) << session_id;
    EXPECT_EQ(start.find("id")->as_string().rfind("native-host-microphone-start-", 0), 0u);
    const JsonValue* configuration = start.find("configuration");
    EXPECT_FALSE(configuration->find("emitPreviewSegments")->as_bool());
    EXPECT_EQ(configuration->find("modelIdentifier")->as_string(), "base");

    const auto pushes = server_.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(pushes[i]->find("id")->as_string().rfind(
                      "native-host-microphone-chunk-" + std::to_string(i) + "-", 0),
                  0u);
        EXPECT_EQ(pushes[i]->find("sessionID")->as_string(), session_id);
        EXPECT_EQ(pushes[i]->find("sampleRate")->as_f64(), 48000.0);
    }
    const auto& first = pushes[0]->find("pcmSamples")->as_array();
    const auto& second = pushes[1]->find("pcmSamples")->as_array();
    ASSERT_EQ(first.size(), 240000u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].as_f64(), 0.5);
    EXPECT_EQ(second[0].as_f64(), -1.0);
    EXPECT_EQ(
        server_.received[3].find("id")->as_string().rfind("native-host-microphone-finish-", 0), 0u);
    EXPECT_EQ(server_.received[3].find("sessionID")->as_string(), session_id);

    // Slightly over five seconds, so the first event stays below 1.0. The second push reaches the
    // total, and the event after the finalize repeats it.
    const double total = 240001.0 / 48000.0;
    EXPECT_EQ(progress_events(sink.text),
              (std::vector<TranscriptionProgress>{
                  {5.0, total, 5.0 / total}, {total, total, 1.0}, {total, total, 1.0}}));
    // Numbered by position in the whole list, finalize's segments last.
    EXPECT_EQ(segment_ids(*result),
              (std::vector<std::string>{"microphone-0", "named", "microphone-2"}));
    EXPECT_FALSE((*result)[0].source.has_value());
}

TEST_F(SavedTrackTranscriptionTest, ChunksAreFiveSecondsAtTheTrackRateAndAnOddByteIsIgnored) {
    struct Case {
        uint32_t rate;
        size_t samples;
        bool odd_byte;
        std::vector<size_t> pushed;
    };
    // `pushed` is the sample count of each expected push. At 3 Hz a chunk is 15 samples, so 20
    // split into 15 and 5. At 16 kHz 160000 samples make two full chunks, and the odd byte must
    // not cause a third push.
    const Case cases[] = {
        {44100, 220500 + 7, false, {220500, 7}},
        {16000, 160000, true, {80000, 80000}},
        {3, 20, false, {15, 5}},
        // Five seconds fit one request frame up to about 100 kHz.
        {88200, 441000 + 1, false, {441000, 1}},
        {96000, 480000, false, {480000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto bytes = track_file(c.rate, std::vector<int16_t>(c.samples, 1));
        if (c.odd_byte) bytes.push_back(0x7f);
        write_bytes(path("track.wav"), bytes);
        // The server is shared by all cases, and pushes() would otherwise still return the chunks
        // of the earlier ones.
        server_.received.clear();
        StringWriter sink;
        auto result = run(path("track.wav"), sink);
        ASSERT_TRUE(result.ok()) << result.error().chain_text();
        std::vector<size_t> pushed;
        for (const JsonValue* push : server_.pushes()) {
            pushed.push_back(push->find("pcmSamples")->as_array().size());
            EXPECT_EQ(push->find("sampleRate")->as_f64(), c.rate);
        }
        EXPECT_EQ(pushed, c.pushed);
        // One event for each push and one after the finalize.
        EXPECT_EQ(progress_events(sink.text).size(), c.pushed.size() + 1);
    }
}

TEST_F(SavedTrackTranscriptionTest, ChunksReadInPiecesKeepEverySampleInOrder) {
    // Five seconds at 44.1 kHz span several read windows; the header says
    // "to the end of the file", as a track too long for its field does.
    std::vector<int16_t> samples(220500 * 2 + 3);
    // The cast keeps the low 16 bits, so sample 5 is 39595 - 65536 = -25941. As 7919 is odd, the
    // values repeat only after 65536 samples, and a window read twice or out of place shows up as
    // a mismatch.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7919);
    auto bytes = track_file(44100, samples);
    // Byte 40 holds the size of the data chunk in this header. The marker replaces the real size,
    // so the sample count has to come from the length of the file.
    common::store_le_u32(bytes.data() + 40, common::WAV_DATA_SIZE_TO_END);
    write_bytes(path("track.wav"), bytes);
    StringWriter sink;
    auto result = run(path("track.wav"), sink);
    ASSERT_TRUE(result.ok()) << result.error().chain_text();

    std::vector<float> pushed;
    for (const JsonValue* push : server_.pushes()) {
        for (const JsonValue& value : push->find("pcmSamples")->as_array())
            pushed.push_back(static_cast<float>(value.as_f64()));
    }
    // 441003 samples are two chunks of 220500 and one of 3.
    ASSERT_EQ(server_.pushes().size(), 3u);
    ASSERT_EQ(pushed.size(), samples.size());
    // Exact comparison is right here: a 16-bit value divided by 32768 has an exact float form, so
    // the trip through JSON must bring back the same number.
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(pushed[i], static_cast<float>(samples[i]) / 32768.0f) << i;
}

// A push of `count` samples in their longest form, with ids as long as
// they can get: what a chunk length must keep inside one frame.
size_t longest_push_bytes(uint64_t count, double rate, const std::string& session_id) {
    LocalSTTRequest push;
    push.id = saved_track_chunk_request_id("microphone", UINT64_MAX, UINT64_MAX);
    push.command = "push_audio_chunk";
    push.sessionID = session_id;
    // Encodes a real request instead of repeating the arithmetic of saved_track_chunk_length, so a
    // wrong count of commas or envelope bytes there would show.
    push.pcmSamples = std::vector<float>(count, -3.0f / 32768.0f);
    push.sampleRate = rate;
    std::string out;
    write_local_stt_request(out, push);
    return out.size();
}

TEST(SavedTrackChunkLength, IsFiveSecondsUnlessThatCannotFitOneRequestFrame) {
    const std::string session_id = saved_track_session_id("microphone");
    for (const double rate : {48000.0, 96000.0, 104000.0}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(saved_track_chunk_length(rate, "microphone", session_id),
                  static_cast<uint64_t>(rate * 5));
    }
    // Above about 100 kHz: as many samples as fit.
    for (const double rate : {105000.0, 192000.0, 384000.0}) {
        SCOPED_TRACE(rate);
        const uint64_t length = saved_track_chunk_length(rate, "microphone", session_id);
        EXPECT_LT(length, static_cast<uint64_t>(rate * 5));
        // Together the two checks pin the largest length that fits: this many samples stay within
        // the frame, and one more goes over it.
        EXPECT_LE(longest_push_bytes(length, rate, session_id), common::STT_FRAME_MAX_BYTES);
        EXPECT_GT(longest_push_bytes(length + 1, rate, session_id), common::STT_FRAME_MAX_BYTES);
    }
    // Five seconds at this rate are a quarter of a sample. The length must still be 1, since with
    // 0 the loop in stream_track would never move past its first sample.
    EXPECT_EQ(saved_track_chunk_length(0.05, "microphone", session_id), 1u);
}

TEST_F(SavedTrackTranscriptionTest, At192kHzEveryPushFitsItsFrameWithTheLongestSamples) {
    // -3 / 32768 has the longest form of all samples.
    write_track(path("track.wav"), 192000, std::vector<int16_t>(960000, -3));
    StringWriter sink;
    auto result = run(path("track.wav"), sink);
    ASSERT_TRUE(result.ok()) << result.error().chain_text();

    const auto pushes = server_.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    // Takes the session id the run really used, because its length is part of the envelope that
    // the samples have to share the frame with.
    const uint64_t length = saved_track_chunk_length(
        192000, "microphone", server_.received[0].find("sessionID")->as_string());
    EXPECT_EQ(pushes[0]->find("pcmSamples")->as_array().size(), length);
    EXPECT_EQ(pushes[1]->find("pcmSamples")->as_array().size(), 960000 - length);
    // The first push falls short of a full frame only by the digits its ids
    // do not use and less than one sample.
    EXPECT_LE(server_.payload_bytes[1], common::STT_FRAME_MAX_BYTES);
    EXPECT_GT(server_.payload_bytes[1], common::STT_FRAME_MAX_BYTES - 64);
    const double total = 960000.0 / 192000.0;
    const double first = static_cast<double>(length) / 192000.0;
    // Capped like the progress in stream_track, because adding the two parts in floating point may
    // end a rounding step above the total.
    const double second = std::min(first + static_cast<double>(960000 - length) / 192000.0, total);
    EXPECT_EQ(progress_events(sink.text),
              (std::vector<TranscriptionProgress>{{first, total, first / total},
                                                  {second, total, std::min(second / total, 1.0)},
                                                  {total, total, 1.0}}));
}

TEST_F(SavedTrackTranscriptionTest, FailuresCancelTheSessionOnlyAfterItStartedAndBeforeItFinished) {
    struct Case {
        const char* what;
        std::string fail_command;
        size_t fail_chunk;
        int fail_output_at;  // 0: output never fails
        std::vector<std::string> commands;
        size_t progress_written;
        std::string error;
    };
    const std::string refused =
        "Local transcription failed; recording was still saved. "
        "runtime_error: refused";
    const std::string broken = "Broken pipe (os error 32)";
    const std::string start = "start_session", push = "push_audio_chunk",
                      finish = "finalize_session", cancel = "cancel_session";
    // A cancel is expected only while a session is open: not when the start was refused, and not
    // once the finalize has succeeded, though writing the last event then fails. An event follows
    // the reply to its push, so refusing the third push leaves two events, and refusing the
    // finalize leaves three.
    const Case cases[] = {
        {"start refused", start, 0, 0, {start}, 0, refused},
        {"third push refused", push, 2, 0, {start, push, push, push, cancel}, 2, refused},
        {"finalize refused", finish, 0, 0, {start, push, push, push, finish, cancel}, 3, refused},
        {"first progress unwritable", "", 0, 1, {start, push, cancel}, 0, broken},
        {"last progress unwritable", "", 0, 4, {start, push, push, push, finish}, 3, broken},
    };
    // Three chunks of five seconds at 16 kHz, the last one sample long.
    write_track(path("track.wav"), 16000, std::vector<int16_t>(160001, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so that the commands start from an empty list and
        // `fail_chunk` counts from this run's first push.
        FakeSttServer server;
        server.fail_command = c.fail_command;
        server.fail_chunk = c.fail_chunk;
        server.push_segments = {"[" + segment("dropped") + "]"};
        // A run here writes at most four events, three for the pushes and one after the finalize,
        // so 1000 is never reached.
        WriterFailingAt sink(c.fail_output_at == 0 ? 1000 : c.fail_output_at);
        auto result = run(server, path("track.wav"), sink);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().chain_text(), c.error);
        EXPECT_EQ(server.commands(), c.commands);
        EXPECT_EQ(progress_events(sink.text).size(), c.progress_written);
        if (server.commands().back() == cancel) {
            EXPECT_EQ(server.received.back().find("id")->as_string().rfind(
                          "native-host-microphone-cancel-", 0),
                      0u);
            // The cancel has to name the session that the start request opened.
            EXPECT_EQ(server.received.back().find("sessionID")->as_string(),
                      server.received[0].find("sessionID")->as_string());
        }
    }
}

}  // namespace
}  // namespace quorvel::host
