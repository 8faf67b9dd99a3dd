// The guide to driving the host (docs/driving-the-host.md), run through the
// host: every example session in it is sent as written to a host that plays
// the guide's own example scene, and what the host answers must have the
// shape the guide shows. So the guide stays true of this build.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"
#include "quorvel/common/json_value.h"

namespace quorvel::testing_support {
namespace {

using common::JsonValue;

const std::string GUIDE_PATH = QUORVEL_SOURCE_DIR "/docs/driving-the-host.md";
const std::string JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";

// The prefixes of the guide's session lines: what the application sends,
// and what the host writes.
constexpr std::string_view REQUEST_PREFIX = "→ ";
constexpr std::string_view ANSWER_PREFIX = "← ";

struct Exchange {
    std::string request;
    std::vector<std::string> answers;  // events, then the response
};

struct GuideSession {
    int line = 0;  // where its fenced block starts in the guide
    std::vector<Exchange> exchanges;
};

struct Guide {
    std::vector<GuideSession> sessions;
    // The file names of the block that lists a finished meeting folder
    // (its first line starts with "$ ls ").
    std::vector<std::string> folder_listing;
    // The example lines of the block that shows transcript.jsonl (its
    // first line is "$ cat transcript.jsonl").
    std::vector<std::string> transcript_lines;
    // The example scene file: the first block fenced as JSON.
    std::string scene;
};

Guide read_guide() {
    Guide guide;
    const std::string text = read_text(GUIDE_PATH);
    bool in_block = false;
    bool in_listing = false;
    bool in_transcript = false;
    bool in_scene = false;
    GuideSession session;
    int number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (line.rfind("```", 0) == 0) {
            if (in_block && !session.exchanges.empty()) guide.sessions.push_back(session);
            in_scene = !in_block && line == "```json" && guide.scene.empty();
            in_block = !in_block;
            in_listing = false;
            in_transcript = false;
            session = GuideSession{.line = number, .exchanges = {}};
            continue;
        }
        if (!in_block) continue;
        if (in_scene) {
            guide.scene += line + "\n";
        } else if (line.rfind("$ ls ", 0) == 0 && session.exchanges.empty()) {
            in_listing = true;
        } else if (line == "$ cat transcript.jsonl" && session.exchanges.empty()) {
            in_transcript = true;
        } else if (in_listing) {
            if (!line.empty()) guide.folder_listing.push_back(line);
        } else if (in_transcript) {
            if (!line.empty()) guide.transcript_lines.push_back(line);
        } else if (line.rfind(REQUEST_PREFIX, 0) == 0) {
            session.exchanges.push_back({line.substr(REQUEST_PREFIX.size()), {}});
        } else if (line.rfind(ANSWER_PREFIX, 0) == 0 && !session.exchanges.empty()) {
            session.exchanges.back().answers.push_back(line.substr(ANSWER_PREFIX.size()));
        }
    }
    return guide;
}

// The model file the guide's requests name: the build's test model, by its
// place in the checkout.
const std::string GUIDE_MODEL_PATH = "build/default/test-models/whisper-random-64.bin";

// The request as sent: the guide's line with the test model in place of
// the guide's (other paths, and lines that are not JSON, as they are).
std::string request_to_send(const std::string& line) {
    common::Result<JsonValue> request = common::parse_json_value(line);
    if (!request.ok() || !request->is_object()) return line;
    JsonValue* configuration = request->find("transcriptionConfiguration");
    if (configuration == nullptr || !configuration->is_object()) return line;
    JsonValue* model = configuration->find("modelPath");
    if (model == nullptr || !model->is_string() || model->as_string() != GUIDE_MODEL_PATH)
        return line;
    *model = JsonValue(MODEL_PATH);
    return common::to_json_string(*request);
}

// Members whose values are examples in the guide: recognised text, the
// server's names for its sessions and chunks, and which source a segment
// came from. The bundle's paths are compared below the home folder.
const std::set<std::string> EXAMPLE_VALUED = {"text",   "sessionID", "chunkID",
                                              "source", "speakerId", "speakerLabel"};
// Lists whose length depends on what was recognised so far.
const std::set<std::string> ANY_LENGTH = {"liveSegments", "provisionalSegments"};

// Why `actual` does not have the shape of `shown` (empty when it does):
// the same members in the same order, the same kinds of value, the same
// strings and booleans (but for the example-valued members), numbers as
// any number.
std::string shape_difference(const JsonValue& shown, const JsonValue& actual,
                             const std::string& where) {
    const bool both_numbers = shown.is_number() && actual.is_number();
    if (!both_numbers && shown.kind() != actual.kind()) {
        return where + ": shown " + common::to_json_string(shown) + ", got " +
               common::to_json_string(actual);
    }
    if (shown.is_string() || shown.is_bool()) {
        if (!(shown == actual)) {
            return where + ": shown " + common::to_json_string(shown) + ", got " +
                   common::to_json_string(actual);
        }
        return "";
    }
    if (shown.is_array()) {
        const JsonValue::Array& shown_items = shown.as_array();
        const JsonValue::Array& items = actual.as_array();
        const bool any_length = ANY_LENGTH.count(where.substr(where.rfind('.') + 1)) > 0;
        if (!any_length && shown_items.size() != items.size()) {
            return where + ": shown " + std::to_string(shown_items.size()) + " elements, got " +
                   common::to_json_string(actual);
        }
        for (size_t i = 0; i < items.size(); ++i) {
            if (any_length && shown_items.empty()) break;
            const JsonValue& model = any_length ? shown_items.front() : shown_items[i];
            std::string difference =
                shape_difference(model, items[i], where + "[" + std::to_string(i) + "]");
            if (!difference.empty()) return difference;
        }
        return "";
    }
    if (!shown.is_object()) return "";
    const JsonValue::Object& shown_members = shown.as_object();
    const JsonValue::Object& members = actual.as_object();
    std::string shown_keys, keys;
    for (const auto& [key, value] : shown_members) shown_keys += key + " ";
    for (const auto& [key, value] : members) keys += key + " ";
    if (shown_keys != keys) return where + ": shown members " + shown_keys + ", got " + keys;
    // A transcript segment's id is the server's or its position's.
    const bool segment = shown.find("startTimeSeconds") != nullptr;
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string& key = members[i].first;
        if (key.ends_with("URL") && members[i].second.is_string() &&
            shown_members[i].second.is_string()) {
            // The meeting's place under the home folder, which differs.
            const auto below_home = [](const std::string& text) {
                return text.substr(std::min(text.find("/Library/"), text.size()));
            };
            const std::string& path = members[i].second.as_string();
            const std::string& shown_path = shown_members[i].second.as_string();
            if (below_home(path) != below_home(shown_path)) {
                return where + "." + key + ": shown " + shown_path + ", got " + path;
            }
            continue;
        }
        if (EXAMPLE_VALUED.count(key) || (segment && key == "id")) continue;
        std::string difference =
            shape_difference(shown_members[i].second, members[i].second, where + "." + key);
        if (!difference.empty()) return difference;
    }
    return "";
}

std::string event_kind(const JsonValue& line) {
    const JsonValue* event = line.find("event");
    const JsonValue* kind = event && event->is_object() ? event->find("kind") : nullptr;
    return kind && kind->is_string() ? kind->as_string() : "";
}

// Events that come once per segment or per pushed chunk: the guide shows
// one, the host writes as many as there are (none included).
bool repeats(const JsonValue& line) {
    const std::string kind = event_kind(line);
    return kind == "transcriptionSegment" || kind == "transcriptionProgress";
}

// Why the host's lines for one request differ from the guide's (empty when
// they do not).
std::string answers_difference(const std::vector<std::string>& shown_lines,
                               const std::vector<std::string>& lines) {
    size_t next = 0;
    for (const std::string& shown_line : shown_lines) {
        common::Result<JsonValue> shown = common::parse_json_value(shown_line);
        if (!shown.ok()) return "the guide's line is not JSON: " + shown_line;
        const auto matches = [&](size_t at) {
            common::Result<JsonValue> actual = common::parse_json_value(lines[at]);
            if (!actual.ok()) return "not JSON: " + lines[at];
            return shape_difference(*shown, *actual, "line");
        };
        if (repeats(*shown)) {
            while (next < lines.size() && matches(next).empty()) ++next;
            continue;
        }
        if (next == lines.size()) return "the host wrote nothing for the guide's " + shown_line;
        std::string difference = matches(next);
        if (!difference.empty())
            return difference + "\n  guide: " + shown_line + "\n  host:  " + lines[next];
        ++next;
    }
    if (next != lines.size()) return "the host wrote more: " + lines[next];
    return "";
}

// The host's lines up to and including the next response.
std::vector<std::string> read_answers(HostLineClient& host) {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = host.read_line()) {
        if (!line->empty() && line->back() == '\n') line->pop_back();
        lines.push_back(*line);
        if (line->rfind(R"({"type":"response")", 0) == 0) break;
    }
    return lines;
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class HostGuide : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        // The far end and the user: two stretches of speech, three seconds
        // each, played once as fast as the recorders take them.
        directory_.write_pcm16_wav("far-end.wav", 16000, 1,
                                   std::vector<int16_t>(jfk.begin(), jfk.begin() + 48000));
        directory_.write_pcm16_wav("near-end.wav", 16000, 1,
                                   std::vector<int16_t>(jfk.begin() + 64000, jfk.begin() + 112000));
    }

    SceneDirectory directory_;
};

TEST_F(HostGuide, EveryExampleSessionIsAnsweredAsTheGuideShows) {
    const Guide guide = read_guide();
    ASSERT_GE(guide.sessions.size(), 2u) << "no example sessions in " << GUIDE_PATH;
    // The guide's scene as written, but for its pace: the sources are played
    // as fast as the recorders take them, so that the stop, sent at once,
    // finds them recorded whole.
    common::Result<JsonValue> scene = common::parse_json_value(guide.scene);
    ASSERT_TRUE(scene.ok() && scene->is_object()) << "the guide's scene:\n" << guide.scene;
    JsonValue* pace = scene->find("pace");
    ASSERT_NE(pace, nullptr) << "the guide's scene says no pace";
    *pace = JsonValue(0.0);
    const std::string scene_text = common::to_json_string(*scene);
    std::string first_folder;
    for (const GuideSession& session : guide.sessions) {
        SCOPED_TRACE("the session at line " + std::to_string(session.line) + " of the guide");
        HostLineClient::Options options = scene_host(directory_, scene_text);
        // A stop waits for the live transcribers' last recognition, which
        // takes long on a loaded machine.
        options.read_timeout_ms = 240'000;
        HostLineClient host(options);
        for (const Exchange& exchange : session.exchanges) {
            SCOPED_TRACE(exchange.request);
            ASSERT_TRUE(host.send_line(request_to_send(exchange.request)));
            const std::vector<std::string> lines = read_answers(host);
            EXPECT_EQ(answers_difference(exchange.answers, lines), "");
            for (const std::string& line : lines) {
                const std::string folder = string_member(line, "directoryURL");
                if (first_folder.empty() && !folder.empty()) first_folder = folder;
            }
        }
        EXPECT_EQ(host.wait_exit(), 0);
    }

    // The folder of the first session, once stopped, holds the files the
    // guide lists.
    ASSERT_FALSE(first_folder.empty());
    std::vector<std::string> listed = guide.folder_listing;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(folder_entries(first_folder), listed) << first_folder;

    // Each transcript line has the shape of one of the guide's examples.
    ASSERT_FALSE(guide.transcript_lines.empty());
    std::vector<JsonValue> examples;
    for (const std::string& line : guide.transcript_lines) {
        common::Result<JsonValue> example = common::parse_json_value(line);
        ASSERT_TRUE(example.ok()) << line;
        examples.push_back(*example);
    }
    const std::string transcript = read_text(first_folder + "/transcript.jsonl");
    for (size_t at = 0, end; at < transcript.size(); at = end + 1) {
        end = transcript.find('\n', at);
        if (end == std::string::npos) end = transcript.size();
        common::Result<JsonValue> segment =
            common::parse_json_value(transcript.substr(at, end - at));
        ASSERT_TRUE(segment.ok()) << transcript;
        std::string difference;
        for (const JsonValue& example : examples) {
            difference = shape_difference(example, *segment, "segment");
            if (difference.empty()) break;
        }
        EXPECT_EQ(difference, "");
    }
}

}  // namespace
}  // namespace quorvel::testing_support
