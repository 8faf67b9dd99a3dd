#!/usr/bin/python3
"""Records a short simulated meeting through QuorvelNativeHost and shows
what the meeting folder holds afterwards.

The audio comes from a scene file: the far end (what the loudspeaker
plays, heard by the system-audio tap) and the near end (what the
microphone hears: the user's own voice). The host records both, streams
them to live transcribers, and on stopSession finishes the tracks, removes
the loudspeaker echo, mixes, exports recording.mp3 and writes the
transcript, speaker and metadata files.

Usage: demo_meeting.py --host PATH --server PATH --model PATH
           --far-end WAV --near-end WAV --work DIR [--pace N]
"""

import argparse
import json
import os
import subprocess
import sys
import time


def scene(far_end, near_end, pace):
    return {
        "pace": pace,
        "defaultOutput": "Speakers",
        "outputDevices": [{"uid": "Speakers", "name": "Built-in Speakers",
                           "transport": "bltn", "outputStreams": 2}],
        "systemAudio": {"source": far_end, "sampleRate": 48000, "channels": 2,
                        "format": "F32", "formatId": "lpcm", "bytesPerFrame": 8,
                        "framesPerCycle": 480, "afterEnd": "stop"},
        "defaultInput": "Desk Microphone",
        "inputDevices": [{"name": "Desk Microphone", "format": "F32", "sampleRate": 48000,
                          "channels": 1, "source": near_end, "framesPerBuffer": 480,
                          "afterEnd": "stop"}],
    }


def wav_seconds(path):
    import wave
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


class Host:
    def __init__(self, program, env):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, text=True)

    def send(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            sys.exit("demo: the host ended its output early")
        return json.loads(line)

    def until_response(self, request_id, show=lambda message: None):
        while True:
            message = self.read()
            show(message)
            if message.get("type") == "response" and message.get("id") == request_id:
                return message


def show_event(message):
    if message.get("type") != "event":
        return
    event = message["event"]
    kind = event["kind"]
    if kind == "stateChanged":
        print(f"  [{event['state']}] {event['detail']}")
    elif kind == "transcriptionProgress":
        progress = event["transcriptionProgress"]
        print(f"  progress {progress['percentage'] * 100:5.1f}%")
    elif kind == "transcriptionSegment":
        segment = event["transcriptionSegment"]
        print(f"  live {segment.get('speakerLabel', '?')}: {segment['text']!r}")
    elif kind == "finished":
        metrics = event["metrics"]
        print(f"  finished: {metrics['audioSampleCount']} system samples, "
              f"{metrics['microphoneSampleCount']} microphone samples")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--host", "--server", "--model", "--far-end", "--near-end", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--pace", type=float, default=4.0)
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    scene_path = os.path.join(args.work, "scene.json")
    with open(scene_path, "w") as file:
        json.dump(scene(os.path.abspath(args.far_end), os.path.abspath(args.near_end),
                        args.pace), file, indent=2)
    folder = os.path.join(args.work, "meeting")
    env = dict(os.environ)
    env["QUORVEL_AUDIO_SCENE"] = scene_path
    env["QUOR_VEL_STT_SERVER_PATH"] = args.server
    env["PATH"] = os.path.dirname(args.host) + os.pathsep + env.get("PATH", "")

    host = Host(args.host, env)
    print(f"demo: recording a simulated meeting into {folder}")
    host.send({"id": "start", "command": "startSession", "title": "Demo meeting",
               "startedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
               "targetDirectory": folder,
               "transcriptionConfiguration": {"modelIdentifier": "demo",
                                              "modelPath": args.model}})
    started = host.until_response("start", show_event)
    if not started["ok"]:
        sys.exit(f"demo: startSession failed: {started.get('error')}")

    length = max(wav_seconds(args.far_end), wav_seconds(args.near_end))
    wait = length / args.pace + 1.0 if args.pace > 0 else 1.0
    print(f"demo: {length:.1f} s of audio at pace {args.pace:g}, waiting {wait:.1f} s")
    time.sleep(wait)

    print("demo: stopSession")
    host.send({"id": "stop", "command": "stopSession"})
    stopped = host.until_response("stop", show_event)
    if not stopped["ok"]:
        sys.exit(f"demo: stopSession failed: {stopped.get('error')}")
    host.send({"id": "bye", "command": "shutdown"})
    host.until_response("bye")
    host.process.wait()

    print(f"demo: the meeting folder {folder}:")
    for name in sorted(os.listdir(folder)):
        print(f"  {os.path.getsize(os.path.join(folder, name)):10d}  {name}")
    print("demo: first transcript lines:")
    with open(os.path.join(folder, "transcript.jsonl")) as file:
        lines = [json.loads(line) for line in file if line.strip()]
    for segment in lines[:8]:
        print(f"  {segment['startTimeSeconds']:6.2f}-{segment['endTimeSeconds']:6.2f} "
              f"{segment.get('speakerLabel', '')}: {segment['text']}")
    if not lines:
        print("  (no speech recognised)")


if __name__ == "__main__":
    main()
