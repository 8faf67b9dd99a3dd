/*
 * Tests the worker request builders in three ways: payloads compared byte for byte, samples read
 * back through the server's own request reader, and payload size checked against the worker's
 * frame limit. The tests share one small configuration and, for the exact comparison, its JSON
 * text.
 */
#include "main/backends/worker_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "main/protocol/request_envelope.h"
#include "main/protocol/stt_frames.h"
#include "quorvel/common/frame_codec.h"

namespace quorvel::stt {
namespace {

// Sets just the two model fields and leaves the rest at their defaults, which CONFIGURATION_JSON
// spells out; changing a default therefore means changing that text too.
TranscriptionConfiguration configuration() {
    TranscriptionConfiguration c;
    c.modelIdentifier = "m";
    c.modelPath = "/models/m.bin";
    return c;
}

const std::string CONFIGURATION_JSON =
    "{\"chunkDurationSeconds\":20.0,\"emitPreviewSegments\":true,\"initialPrompt\":null,"
    "\"language\":\"auto\",\"modelIdentifier\":\"m\",\"modelPath\":\"/models/m.bin\","
    "\"previewBacklogSeconds\":45.0,\"previewOnly\":false,\"speakerLabelingMode\":\"local\"}";

TEST(WorkerRequests, KeysComeInAscendingByteOrder) {
    struct Case {
        WorkerRequest request;
        std::string id;
        std::string payload;
    };
    // The numbers 1 to 4 show up both in the ids and inside the payloads. 0.1f is expected as
    // 0.10000000149011612, its exact widening to 64 bits in shortest form, while -1.0f needs no
    // extra digits.
    const std::vector<Case> cases = {
        {build_worker_prepare_model_request(1, configuration()), "worker-1",
         "{\"command\":\"prepare_model\",\"configuration\":" + CONFIGURATION_JSON +
             ",\"id\":\"worker-1\",\"version\":4}"},
        {build_worker_reset_runtime_request(2), "worker-2",
         "{\"command\":\"reset_runtime\",\"id\":\"worker-2\",\"version\":4}"},
        {build_worker_transcribe_file_request(3, "/a.wav", configuration(), false, 0.0), "worker-3",
         "{\"chunkStartTimeSeconds\":0.0,\"command\":\"transcribe_file\",\"configuration\":" +
             CONFIGURATION_JSON +
             ",\"filePath\":\"/a.wav\",\"id\":\"worker-3\",\"isPreview\":false,\"version\":4}"},
        {build_worker_transcribe_chunk_request(4, std::vector<float>{0.1f, -1.0f}, 16000.0, 2.5,
                                               configuration()),
         "worker-4",
         "{\"chunkStartTimeSeconds\":2.5,\"command\":\"transcribe_chunk\",\"configuration\":" +
             CONFIGURATION_JSON +
             ",\"id\":\"worker-4\",\"pcmSamples\":[0.10000000149011612,-1.0],"
             "\"sampleRate\":16000.0,\"version\":4}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.request.id, c.id);
        EXPECT_EQ(c.request.payload, c.payload);
    }
}

TEST(WorkerRequests, ChunkSamplesReadBackExactlyAndNonFiniteOnesAsSilence) {
    const std::vector<float> samples = {0.1f, 1e-8f, -0.33333334f,
                                        std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN()};
    WorkerRequest request =
        build_worker_transcribe_chunk_request(1, samples, 16000.0, 0.0, configuration());
    auto decoded = read_request_envelope(request.payload);
    // Fatal on failure, because the lines below dereference the decoded request.
    ASSERT_TRUE(decoded.ok()) << decoded.error().chain_text();
    ASSERT_TRUE(decoded->pcmSamples.has_value());
    // Compared with exact equality, so a decimal that lost even one bit of a float would fail
    // here. Infinity and NaN come back as 0.0 at their old positions.
    EXPECT_EQ(*decoded->pcmSamples, (std::vector<float>{0.1f, 1e-8f, -0.33333334f, 0.0f, 0.0f}));
    EXPECT_EQ(decoded->configuration, configuration());
}

// The longest requests a client may send still fit the frame limit towards
// the worker when relayed: everything but the samples in its shortest form,
// the samples all in the form that grows the most ("0.1", five times with
// its comma), in one that becomes the longest relayed form, or integers.
TEST(WorkerRequests, TheRelayOfAnyRequestTheClientLimitAdmitsFitsTheWorkerLimit) {
    // The array form of a request, which the reader takes as well as the object form; without key
    // names it leaves the most room for samples.
    const std::string head = "[4,\"\",\"transcribe_chunk\",null,[\"\",\"\"],null,[";
    const std::string tail = "],1,null,null]";
    for (const std::string form : {"0.1", "-3e-5", "7"}) {
        SCOPED_TRACE(form);
        // n samples with commas between them take n * (form + 1) - 1 bytes, hence the + 1 on the
        // room. With 100 bytes free, "0.1" gives 101 / 4 = 25 samples, which fill 99 bytes.
        const size_t count =
            (common::STT_FRAME_MAX_BYTES - head.size() - tail.size() + 1) / (form.size() + 1);
        std::string client = head;
        client.reserve(common::STT_FRAME_MAX_BYTES);
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) client += ',';
            client += form;
        }
        client += tail;
        // Guards the arithmetic above: a request over the client limit would prove nothing about
        // the relay.
        ASSERT_LE(client.size(), common::STT_FRAME_MAX_BYTES);
        auto request = read_request_envelope(client);
        ASSERT_TRUE(request.ok()) << request.error().chain_text();

        // The largest number gives the longest id, 20 digits after "worker-", so the members
        // around the samples are long as well.
        const WorkerRequest relayed = build_worker_transcribe_chunk_request(
            std::numeric_limits<uint64_t>::max(), *request->pcmSamples, *request->sampleRate, 0.0,
            *request->configuration);
        EXPECT_LE(relayed.payload.size(), STT_WORKER_FRAME_MAX_BYTES);
    }
}

}  // namespace
}  // namespace quorvel::stt
