#!/usr/bin/python3
"""Talks to a QuorvelSTTServer over its standard streams.

Usage: stt_client.py SERVER REQUEST.json [REQUEST.json ...]
       stt_client.py SERVER --transcribe-file WAV --model MODEL

Each request is sent as one frame; every frame the server writes until the
answer to the last request (and, for shutdown, until it exits) is printed
as one JSON line.
"""

import argparse
import json
import struct
import subprocess
import sys


def write_frame(stream, payload):
    data = json.dumps(payload, separators=(",", ":")).encode()
    stream.write(struct.pack(">I", len(data)) + data)
    stream.flush()


def read_frame(stream):
    header = stream.read(4)
    if len(header) < 4:
        return None
    (length,) = struct.unpack(">I", header)
    return json.loads(stream.read(length))


def converse(server, requests):
    process = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    answers = []
    for request in requests:
        write_frame(process.stdin, request)
        while True:
            frame = read_frame(process.stdout)
            if frame is None:
                break
            print(json.dumps(frame, ensure_ascii=False))
            if frame.get("id") == request["id"] and "event" not in frame:
                answers.append(frame)
                break
    process.stdin.close()
    while read_frame(process.stdout) is not None:
        pass
    status = process.wait()
    return answers, status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server")
    parser.add_argument("requests", nargs="*")
    parser.add_argument("--transcribe-file")
    parser.add_argument("--model")
    args = parser.parse_args()

    if args.transcribe_file:
        configuration = {"modelIdentifier": "demo", "modelPath": args.model}
        requests = [
            {"version": 4, "id": "health", "command": "health", "configuration": configuration},
            {"version": 4, "id": "file", "command": "transcribe_file",
             "configuration": configuration, "filePath": args.transcribe_file},
            {"version": 4, "id": "shutdown", "command": "shutdown"},
        ]
    else:
        requests = [json.load(open(path)) for path in args.requests]
    answers, status = converse(args.server, requests)
    ok = status == 0 and all(answer.get("success") for answer in answers[1:])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
