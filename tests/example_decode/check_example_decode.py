#!/usr/bin/env python3
"""The example component decodes a FLAC stream as `flac -d` does, bit for bit.

Makes a short stereo stream with sox (a sweep on the left, pink noise on the right, so
that a swap of channels shows) and encodes it with flac, then runs the example on it:
once whole, and with seeks forward and back, also paced at the stream's real rate. The
example prints the stream samples its output holds as ranges ("output range: samples
A..B"); each range of the output must equal what `flac -d --skip=A --until=B` gives, in
order, and the ranges must be those that the run asked for: the whole stream, or its
start up to where the flush caught the decoder, then the stream from the first frame at
or after the sample sought to its end. Nothing lost, repeated or reordered on the way
through the queue. The simulated device's progress, posted through a real-time poster,
must reach the output handler up to the last frame before the output is closed.

usage: check_example_decode.py --flac FLAC --sox SOX --work DIR -- [EMULATOR...] EXAMPLE
"""
import argparse
import re
import subprocess
import sys
import wave
from pathlib import Path

RATE = 48000
SECONDS = 2
BLOCK = 1152  # frames of every FLAC block: more frames, and so more events, than the default
RANGE = re.compile(r"^output range: samples (\d+)\.\.(\d+)$", re.M)
PLAYED = re.compile(r"^device: played (\d+) frames .* posted through the real-time poster,", re.M)
SEEN = re.compile(r"^output handler: last saw the device at (\d+) frames", re.M)


def make_stream(args, work):
    wav = work / "stream.wav"
    flac = work / "stream.flac"
    subprocess.run([args.sox, "-R", "-D", "-n", "-r", str(RATE), "-c", "2", "-b", "16", str(wav),
                    "synth", str(SECONDS), "sine", "100-8000", "pinknoise", "gain", "-3"],
                   check=True)
    subprocess.run([args.flac, "-s", "-f", f"--blocksize={BLOCK}", "-o", str(flac), str(wav)],
                   check=True)
    with wave.open(str(wav)) as w:
        return flac, w.getnframes()


def reference(args, flac, work, first, end):
    raw = work / "reference.raw"
    subprocess.run([args.flac, "-d", "-s", "-f", "--force-raw-format", "--endian=little",
                    "--sign=signed", f"--skip={first}", f"--until={end}", "-o", str(raw),
                    str(flac)], check=True)
    return raw.read_bytes()


def expected_ranges(total, seek):
    """The ranges a run must print; the end of the first is the flush's, left open (None)."""
    if seek is None:
        return [(0, total)]
    resume = -(-seek // BLOCK) * BLOCK  # the first frame at or after the sample sought
    return [(0, None), (min(resume, total), total)]


def check(args, flac, total, work, name, options, seek):
    out = work / (name.replace(" ", "_").replace(",", "") + ".wav")
    run = subprocess.run(args.example + ["--input", str(flac), "--output", str(out)] + options,
                         capture_output=True, text=True, timeout=300)
    failures = []
    if run.returncode != 0:
        failures.append(f"exit code {run.returncode}")
    ranges = [(int(a), int(b)) for a, b in RANGE.findall(run.stdout)]
    want = expected_ranges(total, seek)
    if len(ranges) != len(want) or any(
            w[0] != r[0] or (w[1] is not None and w[1] != r[1]) for w, r in zip(want, ranges)):
        failures.append(f"ranges {ranges}, expected {want} (None: wherever the flush came)")
    elif seek is not None and not 0 < ranges[0][1] <= total:
        failures.append(f"the flush left {ranges[0]}: nothing decoded before it")
    # The device callback posts its progress through a real-time poster; the drain before
    # the output is closed waits for those events too, so the last one has been handled.
    played, seen = PLAYED.search(run.stdout), SEEN.search(run.stdout)
    written = sum(b - a for a, b in ranges)
    if not played or not seen or not int(played[1]) == int(seen[1]) == written:
        failures.append(f"the device's progress through its real-time poster: "
                        f"{played[0] if played else 'no poster'}; "
                        f"{seen[0] if seen else 'none seen'}; {written} frames written")
    if not failures:
        with wave.open(str(out)) as w:
            if (w.getnchannels(), w.getframerate(), w.getsampwidth()) != (2, RATE, 2):
                failures.append(f"format {w.getnchannels()} ch, {w.getframerate()} Hz, "
                                f"{8 * w.getsampwidth()} bits")
            data = w.readframes(w.getnframes())
        at = 0
        for first, end in ranges:
            want_bytes = reference(args, flac, work, first, end)
            got = data[at:at + len(want_bytes)]
            if got != want_bytes:
                frame = next((i // 4 for i in range(min(len(got), len(want_bytes)))
                              if got[i] != want_bytes[i]), min(len(got), len(want_bytes)) // 4)
                failures.append(f"samples {first}..{end} differ from flac -d's, first at "
                                f"stream sample {first + frame} (output frame {at // 4 + frame})")
            at += len(want_bytes)
        if at != len(data):
            failures.append(f"{(len(data) - at) // 4} frames in the output beyond the ranges")
    compared = ", ".join(f"{a}..{b}" for a, b in ranges)
    print(f"{name}: compared samples {compared} with flac -d: "
          f"{'; '.join(failures) if failures else 'identical'}")
    if failures:
        print(f"--- output of the example ({' '.join(options)}):\n{run.stdout}{run.stderr}---")
    return not failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flac", required=True)
    parser.add_argument("--sox", required=True)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("example", nargs="+", help="the example, after any emulator")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    flac, total = make_stream(args, args.work)
    forward, back = total * 3 // 4 + 100, total // 8
    cases = [
        # name, options, the sample sought (None: no seek)
        ("whole stream", ["--no-seek"], None),
        ("seek forward", ["--seek", str(forward)], forward),
        ("seek back", ["--seek", str(back)], back),
        ("seek to a frame's start", ["--seek", str(BLOCK * 30)], BLOCK * 30),
        ("seek forward, paced at the real rate", ["--realtime", "--seek", str(forward)], forward),
    ]
    results = [check(args, flac, total, args.work, *case) for case in cases]
    print(f"runs without a fault: {results.count(True)} of {len(results)}")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
