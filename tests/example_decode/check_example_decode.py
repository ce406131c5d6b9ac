#!/usr/bin/env python3
"""The example component decodes a FLAC stream as `flac -d` does, byte for byte.

For each format of a table (8, 16, 24 and 32 bits; 1, 2 and 6 channels, each channel a
different signal, so that a swap of channels shows) makes a short stream with sox,
encodes it with flac, and decodes it with `flac -d` into the reference WAV file. The
example must write that very file, header included (plain PCM or WAVE_FORMAT_EXTENSIBLE,
as `flac` chooses), once whole and, for some formats, with seeks forward and back, also
paced at the stream's real rate. The example prints the stream samples its output holds
as ranges ("output range: samples A..B"); the output must be the reference's header
(its sizes those of the output) followed by those ranges of the reference's samples, in
order, and the ranges must be those that the run asked for: the whole stream, or its
start up to where the flush caught the decoder, then the stream from the first frame at
or after the sample sought to its end. Nothing lost, repeated or reordered on the way
through the queue. The simulated device's progress, posted through a real-time poster,
must reach the output handler up to the last frame before the output is closed.

The seek flushes both stages, the input and then the output: nothing of the stream before
the seek may be written after the flush. The example prints where the output stopped
when the flush was done; the output must hold the stream up to there and then the stream
after the seek, nothing between. Paced at the real rate, the output stage holds frames
due later when the flush comes: it must hand some back.

usage: check_example_decode.py --flac FLAC --sox SOX --work DIR -- [EMULATOR...] EXAMPLE
"""
import argparse
import re
import struct
import subprocess
import sys
from pathlib import Path

RATE = 48000
SECONDS = 2
BLOCK = 1152  # frames of every FLAC block: more frames, and so more events, than the default
# One signal a channel: a sweep, noises and tones.
SIGNALS = [["sine", "100-8000"], ["pinknoise"], ["sine", "440"], ["square", "300"],
           ["whitenoise"], ["sawtooth", "50"]]
RANGE = re.compile(r"^output range: samples (\d+)\.\.(\d+)$", re.M)
PLAYED = re.compile(r"^device: played (\d+) frames .* posted through the real-time poster,", re.M)
SEEN = re.compile(r"^output handler: last saw the device at (\d+) frames", re.M)
STOPS = re.compile(r"^flush: drain of the output handler: ZOR_OK; the output stops at sample (\d+)$",
                   re.M)
HANDED_BACK = re.compile(r"^flush: (\d+) output buffers \((\d+) frames\) handed back unwritten$",
                         re.M)


class Stream:
    """A FLAC stream of one format, and `flac -d`'s WAV file of it."""

    def __init__(self, args, work, bits, channels):
        self.name = f"{bits} bits, {channels} ch"
        stem = work / f"stream_{bits}_{channels}"
        wav, self.flac, decoded = (stem.with_suffix(s) for s in (".wav", ".flac", ".decoded.wav"))
        synth = [word for signal in SIGNALS[:channels] for word in signal]
        run([args.sox, "-R", "-D", "-n", "-r", str(RATE), "-c", str(channels), "-b", str(bits),
             str(wav), "synth", str(SECONDS)] + synth + ["gain", "-3"])
        run([args.flac, "-s", "-f", f"--blocksize={BLOCK}", "-o", str(self.flac), str(wav)])
        run([args.flac, "-d", "-s", "-f", "-o", str(decoded), str(self.flac)])
        self.reference = decoded.read_bytes()
        self.header, data = split_wav(self.reference)
        self.frame_bytes = struct.unpack_from("<H", self.header, 32)[0]
        self.total = len(data) // self.frame_bytes
        self.data = data

    def expected(self, ranges):
        """The WAV file of these ranges of the stream, as `flac -d` lays a file out."""
        data = b"".join(self.data[a * self.frame_bytes:b * self.frame_bytes] for a, b in ranges)
        pad = b"\0" * (len(data) % 2)
        header = bytearray(self.header)
        struct.pack_into("<I", header, 4, len(header) + len(data) + len(pad) - 8)
        struct.pack_into("<I", header, len(header) - 4, len(data))
        return bytes(header) + data + pad


def run(command):
    subprocess.run(command, check=True, capture_output=True)


def split_wav(wav):
    """The bytes up to the data chunk's samples, and the samples."""
    at = 12
    while at + 8 <= len(wav):
        tag, size = wav[at:at + 4], struct.unpack_from("<I", wav, at + 4)[0]
        if tag == b"data":
            return wav[:at + 8], wav[at + 8:at + 8 + size]
        at += 8 + size + size % 2
    raise ValueError("no data chunk")


def expected_ranges(total, seek):
    """The ranges a run must print; the end of the first is the flush's, left open (None)."""
    if seek is None:
        return [(0, total)]
    resume = -(-seek // BLOCK) * BLOCK  # the first frame at or after the sample sought
    return [(0, None), (min(resume, total), total)]


def check(args, stream, name, options, seek):
    name = f"{stream.name}, {name}"
    out = args.work / (re.sub(r"[ ,]+", "_", name) + ".wav")
    run_ = subprocess.run(args.example + ["--input", str(stream.flac), "--output", str(out)] +
                          options, capture_output=True, text=True, timeout=300)
    failures = []
    if run_.returncode != 0:
        failures.append(f"exit code {run_.returncode}")
    ranges = [(int(a), int(b)) for a, b in RANGE.findall(run_.stdout)]
    want = expected_ranges(stream.total, seek)
    if seek is not None:
        stops, handed_back = STOPS.search(run_.stdout), HANDED_BACK.search(run_.stdout)
        if not stops or not handed_back:
            failures.append("no report of the output's flush")
            stops = 0
        else:
            stops = int(stops[1])
            if "--realtime" in options and int(handed_back[1]) == 0:
                failures.append("the output stage handed nothing back though paced")
        # The output up to the flush ends where the flush said; on a short stream the
        # producer may reach the seek before anything is written, and then only the
        # stream after the seek is.
        want = [(0, stops), want[1]] if stops > 0 else want[1:]
    if len(ranges) != len(want) or any(w != r for w, r in zip(want, ranges)):
        failures.append(f"ranges {ranges}, expected {want}")
    # The device callback posts its progress through a real-time poster; the drain before
    # the output is closed waits for those events too, so the last one has been handled.
    played, seen = PLAYED.search(run_.stdout), SEEN.search(run_.stdout)
    written = sum(b - a for a, b in ranges)
    if not played or not seen or not int(played[1]) == int(seen[1]) == written:
        failures.append(f"the device's progress through its real-time poster: "
                        f"{played[0] if played else 'no poster'}; "
                        f"{seen[0] if seen else 'none seen'}; {written} frames written")
    if not failures:
        got, want_bytes = out.read_bytes(), stream.expected(ranges)
        if got != want_bytes:
            at = next((i for i in range(min(len(got), len(want_bytes))) if got[i] != want_bytes[i]),
                      min(len(got), len(want_bytes)))
            header = len(stream.header)
            where = (f"header byte {at}" if at < header else
                     f"output frame {(at - header) // stream.frame_bytes}")
            failures.append(f"{len(got)} bytes where flac -d's layout has {len(want_bytes)}; "
                            f"they differ first at byte {at} ({where})")
    compared = ", ".join(f"{a}..{b}" for a, b in ranges)
    print(f"{name}: compared samples {compared} with flac -d: "
          f"{'; '.join(failures) if failures else 'identical'}")
    if failures:
        print(f"--- output of the example ({' '.join(options)}):\n{run_.stdout}{run_.stderr}---")
    return not failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flac", required=True)
    parser.add_argument("--sox", required=True)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("example", nargs="+", help="the example, after any emulator")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    results = []
    # bits, channels, and whether the seeks run on this format too
    formats = [(8, 1, True), (8, 2, False), (8, 6, False), (16, 1, False), (16, 2, True),
               (16, 6, False), (24, 1, False), (24, 2, False), (24, 6, True), (32, 2, False)]
    for bits, channels, seeks in formats:
        stream = Stream(args, args.work, bits, channels)
        total = stream.total
        forward, back = total * 3 // 4 + 100, total // 8
        cases = [
            # name, options, the sample sought (None: no seek)
            ("whole stream", ["--no-seek"], None),
        ]
        if seeks:
            cases += [
                ("seek forward", ["--seek", str(forward)], forward),
                ("seek back", ["--seek", str(back)], back),
                ("seek to a frame's start", ["--seek", str(BLOCK * 30)], BLOCK * 30),
                ("seek forward, paced at the real rate", ["--realtime", "--seek", str(forward)],
                 forward),
            ]
        results += [check(args, stream, *case) for case in cases]
    print(f"runs without a fault: {results.count(True)} of {len(results)}")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
