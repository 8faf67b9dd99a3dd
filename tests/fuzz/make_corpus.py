#!/usr/bin/env python3
"""Writes the seed corpora under corpus/<target>/: small requests, responses,
records and WAV files in the shapes the tests use. Run it again after
changing a seed; crash inputs found by fuzzing are added by hand beside
these and are kept."""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def write(target, name, data):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


CONFIGURATION = {"modelIdentifier": "tiny", "modelPath": "/models/tiny.bin", "language": "en"}
FULL_CONFIGURATION = {
    "modelIdentifier": "tiny", "modelPath": "/m.bin", "emitPreviewSegments": False,
    "language": "auto:en,de", "chunkDurationSeconds": 1.5, "previewBacklogSeconds": 45,
    "speakerLabelingMode": "local", "initialPrompt": "Names: \"Ann\"\n", "previewOnly": True,
}


def request(command, **members):
    value = {"version": 4, "id": "r-" + command, "command": command}
    value.update(members)
    return compact(value)


REQUESTS = [
    request("health"),
    request("shutdown"),
    request("prepare_model", configuration=CONFIGURATION),
    request("start_session", sessionID="s1", configuration=FULL_CONFIGURATION),
    request("push_audio_chunk", sessionID="s1", pcmSamples=[0, 0.5, -1, 1e-7, 3], sampleRate=48000),
    request("transcribe_chunk", pcmSamples=[1, 0.5, -2], sampleRate=16000, chunkStartTimeSeconds=2.5),
    request("transcribe_file", filePath="/tmp/a.wav", isPreview=True, configuration=["m", "/m.bin"]),
    request("finalize_session", sessionID="s1"),
    request("cancel_session", sessionID="s1"),
    request("reset_runtime", extra={"nested": [1, {"a": None}]}),
    compact([4, "arr", "health", None, None, None, None, None, None, None]),
    b' {"version":4,"id":"ws","command":"health"}\n',
]

# A segment in its full streamed form and in the short file form.
SEGMENT = {"id": "0b6f6b6e-6c1e-4b53-9f7e-1f6f7a3c2d10", "sessionID": "s1", "chunkID": "s1:chunk:0",
           "eventType": "final_segment", "retryState": "completed", "startTimeSeconds": 0.00001,
           "endTimeSeconds": 2.5e16, "text": "tab\there \"q\" \u0001 \u00e9", "isPreview": False}
STATE = {"preparedModelIdentifier": "tiny", "activeSessionID": None}
PROGRESS = {"completedSegmentCount": 1, "queuedChunkCount": 0, "runningChunkCount": 2,
            "completedChunkCount": 3, "failedChunkCount": 18446744073709551615,
            "processedSeconds": 1.0, "receivedSeconds": 1e-7}
HEALTH = {"runtimeVersion": "local-stt-server-v2", "backendName": "whisper.cpp embedded + Silero ONNX VAD",
          "backendAvailable": False, "issues": ["No managed local STT model is selected."]}
ERROR = {"code": "runtime_error", "message": "STT worker process stopped before replying"}


def envelope(**members):
    value = {"version": 4, "id": "worker-1", "success": True}
    value.update(members)
    value.setdefault("runtimeState", STATE)
    return compact(value)


RESPONSES = [
    envelope(),
    envelope(health=HEALTH),
    envelope(segments=[SEGMENT, {"id": "x", "startTimeSeconds": 0, "endTimeSeconds": 1, "text": "", "isPreview": True}]),
    envelope(success=False, error=ERROR),
    envelope(id="streaming-events", event={"eventType": "progress", "sessionID": "s1", "progress": PROGRESS}),
    envelope(event={"eventType": {"final_segment": None}, "segment": SEGMENT}),
    envelope(event={"eventType": "error", "error": ERROR}),
    envelope(event={"eventType": "session_finished", "sessionID": "s1"}),
    envelope(runtimeState={}),
    compact([4, "a", True, None, None, [], [None, "s"], None]),
]

RECORDS = [
    (0, REQUESTS[3]), (0, REQUESTS[10]),
    (1, compact(FULL_CONFIGURATION)), (1, compact(["m", "/m.bin", True, "auto"])), (1, b"null"),
    (2, RESPONSES[4]),
    (3, compact({"eventType": "partial_segment", "segment": SEGMENT})),
    (3, compact(["cancelled", "s1", None, None, None])),
    (4, compact(PROGRESS)), (4, compact([0, 0, 0, 0, 0, None, 16000.0])),
    (5, compact(HEALTH)), (5, compact(["v", "b", True, []])),
    (6, compact(STATE)), (6, b"[null,\"s\"]"),
    (7, compact(ERROR)),
    (8, compact(SEGMENT)), (8, compact(["id", None, None, None, None, -0.0, 1.5, "t", False])),
    (9, compact({"z": [1, -2, 3.5, 1e300, 18446744073709551616, "\U0001F600", True, None], "a": {}})),
    (9, b'{"k":1,"k":2,"s":"\\u00e9\\n\\/"}'),
]


def wav(chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def chunk(tag, body):
    pad = b"\0" if len(body) % 2 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def fmt(tag=1, channels=1, rate=16000, bits=16, extra=b""):
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * channels * 2, channels * 2, bits) + extra)


def pcm(values):
    return struct.pack("<%dh" % len(values), *values)


WAVS = {
    "mono-16k.wav": wav([fmt(), chunk(b"data", pcm([0, 1000, -1000, 32767, -32768, 5]))]),
    "stereo-8k.wav": wav([fmt(channels=2, rate=8000), chunk(b"data", pcm([32767, -32767, 32767, 32767, 1, 2]) + b"\x01")]),
    "list-pad-48k.wav": wav([fmt(rate=48000), chunk(b"LIST", b"abc"), chunk(b"data", pcm(list(range(0, 3000, 100))))]),
    "fmt18-44k.wav": wav([fmt(rate=44100, extra=b"\0\0"), chunk(b"data", pcm([100] * 441))]),
    "two-data-1hz.wav": wav([fmt(rate=1), chunk(b"data", pcm([1, 2])), chunk(b"data", pcm([3, 4, 5]))]),
    "no-data.wav": wav([fmt(rate=22050)]),
    "float.wav": wav([fmt(tag=3, bits=32), chunk(b"data", b"\0" * 8)]),
    "short-fmt.wav": wav([chunk(b"fmt ", b"\1\0\1\0" + b"\0" * 10), chunk(b"data", b"")]),
}


HOST_CONFIGURATION = {"modelIdentifier": "tiny", "modelPath": "/m.bin", "chunkDurationSeconds": 5}
HOST_REQUESTS = [
    compact({"id": "1", "command": "capabilities", "transcriptionConfiguration": HOST_CONFIGURATION}),
    compact({"command": {"audioLevel": None}, "id": "2"}),
    compact(["3", "drainLiveTranscript", None, None, None, None, None]),
    compact({"id": "4", "command": "startSession", "title": " Weekly \u00a0", "startedAt": "2026-01-02T03:04:05Z",
             "targetDirectory": "/m/w", "resume": True,
             "transcriptionConfiguration": ["tiny", "/m.bin", False, "disabled", "en", 20, 45.0, None],
             "audioConfiguration": {"microphoneDeviceId": "default", "systemAudioDeviceId": None}}),
    compact({"id": "5", "command": "stopSession", "resume": None}),
    compact({"id": "6", "command": "shutdown"}),
]


HOST_RECORDS = [
    (0, compact(HOST_CONFIGURATION)),
    (0, compact(["tiny", "/m.bin", False, "disabled", "en", 20, 45.0, "Names: \"Ann\"\n"])),
    (0, compact({"modelIdentifier": "t", "modelPath": "/m", "language": "auto:ko,en", "initialPrompt": None,
                 "previewBacklogSeconds": 1e-7, "emitPreviewSegments": True})),
    (1, compact({"microphoneDeviceId": "default", "systemAudioDeviceId": None})),
    (1, compact(["MacBook Pro Microphone", "BuiltInSpeakerDevice"])),
    (2, compact("startSession")),
    (2, compact({"audioLevel": None})),
    (3, HOST_REQUESTS[3]),
    (3, HOST_REQUESTS[2]),
]

# The server's frames as the host reads them during one push exchange.
EXCHANGE_ID = "native-host-system-live-chunk-0-1"
HOST_SEGMENT = {"id": "seg-1", "sessionID": "native-host-system-live-1", "chunkID": None,
                "eventType": "final_segment", "startTimeSeconds": 0.5, "endTimeSeconds": 1,
                "text": "hello \u00e9", "isPreview": False}


def host_frame(**members):
    value = {"version": 4, "id": EXCHANGE_ID, "success": True}
    value.update(members)
    return frame(compact(value))


STT_RESPONSES = {
    "reply": host_frame(segments=[HOST_SEGMENT], runtimeState=STATE),
    "streamed-then-reply": host_frame(id="streaming-events", event={"eventType": "partial_segment",
                                      "segment": dict(HOST_SEGMENT, isPreview=True)})
    + host_frame(id="streaming-events", event={"eventType": "progress", "progress": PROGRESS})
    + host_frame(id="native-host-system-live-start-1")
    + host_frame(event={"eventType": "error", "error": ERROR})
    + host_frame(segments=None),
    "failed": host_frame(success=False, error=ERROR),
    "failed-no-error": host_frame(success=False),
    "old-version": host_frame(version=3),
    "too-large": struct.pack(">I", 8388609),
    "empty-frame": struct.pack(">I", 0),
    "end-in-payload": struct.pack(">I", 50) + b"{\"version\":4",
    "segment-without-preview": host_frame(segments=[{"id": "x", "text": "", "startTimeSeconds": 0,
                                                     "endTimeSeconds": 0}]),
}

OUTPUT_DEVICES = [
    compact([{"id": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers", "isDefault": True,
              "transport": "built-in", "isBluetooth": False},
             {"id": "AirPodsPro", "name": "AirPods Pro", "isDefault": False, "transport": "bluetooth",
              "isBluetooth": True, "uid": "ignored"}]),
    compact([["c", "C", False, None, False]]),
    compact([]),
    b'[{"id":"a","name":"\xff\xfe","isDefault":true,"isBluetooth":false}]',
]


def track_header(data_bytes, rate=48000):
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE" +
            b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) +
            b"data" + struct.pack("<I", data_bytes))


WAV_TRACKS = {
    "finished.wav": track_header(8) + pcm([0, 1000, -1000, 32767]),
    "unfinished.wav": track_header(0) + pcm([5, 6, 7]),
    "rate-0.wav": track_header(4, rate=0) + pcm([1, 2]),
    "header-only.wav": track_header(0),
    "short.wav": b"RIFF\x10\0\0\0WAVEfmt ",
    "foreign.bin": b"ID3\x03" + bytes(range(60)),
}

METADATA = [
    compact({"title": "Weekly", "startedAt": "2024-05-06T09:08:09+02:00", "status": "recording",
             "artifacts": ["recording.mp3", "metadata.json"], "custom": {"kept": [1, 2.5, None]}}),
    b'{\n  "startedAt": 5,\n  "b": [1, {"c": null}]\n}',
    b'{"k":1,"k":2,"s":"\\u00e9\\n"}',
    b' \n{"a": 1}\n ',
    b'{"a": 1} x',
    b'[1, 2]',
    b'{"a": "\xff"}',
]


# Earlier transcript.jsonl files for the resume's scan.
TRANSCRIPTS = {
    "two-lines": '{"id":"system-0","text":"hi","startTimeSeconds":0.5,"endTimeSeconds":2.25}\n'
                 '{"id":"microphone-0","endTimeSeconds":7}\n',
    "no-final-line-feed": '{"endTimeSeconds":1.0}\n{"endTimeSeconds":3.5}',
    "blank-and-invalid": '\n   \n{not json\n[1,2]\n{"endTimeSeconds":"9"}\n{"endTimeSeconds":62.25}\n',
    "crlf-and-exponent": '{"endTimeSeconds":1e3}\r\n{"endTimeSeconds":-4}\r\n',
}


def tiny_whisper_model(file_type=1):
    """A whole whisper model file of the smallest shape the check accepts
    (state 1, one layer each side, one mel band, two tokens), zero weights,
    the large token embedding last so that the other tensors stay near the
    start. File type 1 stores the large weights in f16, 0 in f32."""
    n_vocab, audio_ctx, text_ctx, mels, bins = 51865, 1, 16, 1, 201
    out = struct.pack("<I11i", 0x67676D6C, n_vocab, audio_ctx, 1, 1, 1, text_ctx, 1, 1, 1, mels, file_type)
    out += struct.pack("<ii", mels, bins) + bytes(4 * mels * bins)
    out += struct.pack("<i", 2) + struct.pack("<I", 1) + b"a" + struct.pack("<I", 0)
    f32 = 0
    f16 = file_type  # the large weights' type

    def tensor(name, shape, ggml_type):
        count = 1
        for n in shape:
            count *= n
        encoded = name.encode()
        return (struct.pack("<iii", len(shape), len(encoded), ggml_type) +
                struct.pack("<%di" % len(shape), *shape) + encoded +
                bytes(count * (4 if ggml_type == f32 else 2)))

    def block(prefix, cross):
        parts = [tensor(prefix + "mlp_ln.weight", [1], f32), tensor(prefix + "mlp_ln.bias", [1], f32),
                 tensor(prefix + "mlp.0.weight", [1, 4], f16), tensor(prefix + "mlp.0.bias", [4], f32),
                 tensor(prefix + "mlp.2.weight", [4, 1], f16), tensor(prefix + "mlp.2.bias", [1], f32)]
        for attn in ["attn"] + (["cross_attn"] if cross else []):
            p = prefix + attn
            parts += [tensor(p + "_ln.weight", [1], f32), tensor(p + "_ln.bias", [1], f32),
                      tensor(p + ".query.weight", [1, 1], f16), tensor(p + ".query.bias", [1], f32),
                      tensor(p + ".key.weight", [1, 1], f16), tensor(p + ".value.weight", [1, 1], f16),
                      tensor(p + ".value.bias", [1], f32), tensor(p + ".out.weight", [1, 1], f16),
                      tensor(p + ".out.bias", [1], f32)]
        return b"".join(parts)

    out += tensor("encoder.positional_embedding", [1, audio_ctx], f32)
    out += tensor("encoder.conv1.weight", [3, mels, 1], f16) + tensor("encoder.conv1.bias", [1, 1], f32)
    out += tensor("encoder.conv2.weight", [3, 1, 1], f16) + tensor("encoder.conv2.bias", [1, 1], f32)
    out += tensor("encoder.ln_post.weight", [1], f32) + tensor("encoder.ln_post.bias", [1], f32)
    out += block("encoder.blocks.0.", False)
    out += tensor("decoder.positional_embedding", [1, text_ctx], f32)
    out += tensor("decoder.ln.weight", [1], f32) + tensor("decoder.ln.bias", [1], f32)
    out += block("decoder.blocks.0.", True)
    out += tensor("decoder.token_embedding.weight", [1, n_vocab], f16)
    return out


def main():
    for i, payload in enumerate(REQUESTS):
        write("request_frames", "request-%02d" % i, frame(payload))
    write("request_frames", "conversation", b"".join(frame(p) for p in REQUESTS[:6]))
    write("request_frames", "end-in-length", frame(REQUESTS[0]) + b"\0\0")
    write("request_frames", "end-in-payload", struct.pack(">I", 100) + b"{\"version\":4")
    write("request_frames", "too-large", struct.pack(">I", 8388609))
    write("request_frames", "empty-frame", struct.pack(">I", 0))
    write("request_frames", "trailing-object", frame(REQUESTS[0] + b"{}"))

    for i, payload in enumerate(RESPONSES):
        write("response_envelope", "response-%02d" % i, payload)
    write("response_envelope", "framed-stream", b"".join(frame(p) for p in RESPONSES[:3]) + frame(b"not json"))

    for i, (selector, payload) in enumerate(RECORDS):
        write("json_records", "record-%02d" % i, bytes([selector]) + payload)

    for i, line in enumerate(HOST_REQUESTS):
        write("host_request", "request-%02d" % i, line + b"\n")
    write("host_request", "lines", b"\r\n".join(HOST_REQUESTS[:5]) + b"\n \t\n\xc2\xa0\n{}\n" + HOST_REQUESTS[5])
    write("host_request", "not-utf8", HOST_REQUESTS[0] + b"\n\xff\n")

    for name, data in WAVS.items():
        write("wav_reader", name, data)
    # At 1 Hz, one frame more than the reader takes: its 16 kHz form would
    # pass the bound.
    write("wav_reader", "too-long-1hz.wav", wav([fmt(rate=1), chunk(b"data", b"\0" * 2 * 134218)]))

    for i, (selector, payload) in enumerate(HOST_RECORDS):
        write("host_records", "record-%02d" % i, bytes([selector]) + payload)

    for name, data in STT_RESPONSES.items():
        write("stt_response", name, data)
    write("stt_response", "payload-event", compact({"version": 4, "id": "streaming-events", "success": True,
                                                    "event": {"eventType": "final_segment",
                                                              "segment": HOST_SEGMENT}}))

    for i, text in enumerate(OUTPUT_DEVICES):
        write("output_devices", "devices-%02d" % i, text)

    for name, data in list(WAV_TRACKS.items()) + list(WAVS.items()):
        write("wav_track", name, data)

    for i, text in enumerate(METADATA):
        write("meeting_metadata", "metadata-%02d" % i, text)

    for name, text in TRANSCRIPTS.items():
        write("transcript_scan", name, text.encode())

    model = tiny_whisper_model()
    write("whisper_model_file", "tiny-model", model)
    write("whisper_model_file", "tiny-model-cut", model[:len(model) // 50])
    write("whisper_model_file", "tiny-model-trailing", model + bytes(11))
    write("whisper_model_file", "tiny-model-f32", tiny_whisper_model(0))

    # The session target reads a script of steps; these only start it off.
    write("session_push", "detector-speech", bytes([1, 0, 1] + [5, 1, 0x40, 0x9c] + [200] * 64 + [0] * 40))
    write("session_push", "fixed-chunks", bytes([0, 1, 0, 6, 0, 0xff, 0xff] * 8))
    write("session_push", "finalize", bytes([1, 2, 1, 5, 2, 0x10, 0x27] + [230] * 40 + [1, 0, 1, 4]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
