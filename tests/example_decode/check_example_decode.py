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

A table of refused command lines (malformed or negative numbers, unknown, repeated or
missing options, an output that is the input file by another path or a link): each must
exit with its code and say why on stderr, and leave every file as it was (no output
made, no existing one truncated, the input untouched). The inputs that are no FLAC stream
(a WAV file, random bytes, a stream cut inside its header) go the same way, after the
configure's deferred answer: the example must print the error status its synchronous post
got from the input handler, exit with 1 and make no output.

usage: check_example_decode.py --flac FLAC --sox SOX --work DIR -- [EMULATOR...] EXAMPLE
"""
import argparse
import hashlib
import os
import random
import re
import shutil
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
SEEK_BYTES = 2 * (8 * 4096 + 8192 + 4096)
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


def expected_ranges(total, seek, stops):
    """The ranges a run must print: the whole stream; or, with a seek, the stream up to
    where the flush stopped the output (`stops`; on a short stream the producer may reach
    the seek before anything is written), then from the first frame at or after the sample
    sought to the end, as one range when the two meet."""
    if seek is None:
        return [(0, total)]
    resume = min(-(-seek // BLOCK) * BLOCK, total)
    if stops == 0:
        return [(resume, total)]
    return [(0, total)] if stops == resume else [(0, stops), (resume, total)]


def check(args, stream, name, options, seek):
    name = f"{stream.name}, {name}"
    out = args.work / (re.sub(r"[ ,]+", "_", name) + ".wav")
    run_ = subprocess.run(args.example + ["--input", str(stream.flac), "--output", str(out)] +
                          options, capture_output=True, text=True, timeout=300)
    failures = []
    if run_.returncode != 0:
        failures.append(f"exit code {run_.returncode}")
    ranges = [(int(a), int(b)) for a, b in RANGE.findall(run_.stdout)]
    stops = 0
    if seek is not None:
        # Nothing of the stream before the seek is written after the flush: the output up
        # to the seek ends where the flush said it stopped.
        stopped, handed_back = STOPS.search(run_.stdout), HANDED_BACK.search(run_.stdout)
        if not stopped or not handed_back:
            failures.append("no report of the output's flush")
        else:
            stops = int(stopped[1])
            if "--realtime" in options and int(handed_back[1]) == 0:
                failures.append("the output stage handed nothing back though paced")
    want = expected_ranges(stream.total, seek, stops)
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


# name, the arguments, what stderr must say, the exit code. They run in a directory that
# holds the stream as in.flac, a symbolic link to it (link.flac), a hard link (hard.flac),
# a directory sub/, a WAV file existing.wav, random bytes random.bin and the stream's first
# 100 bytes cut.flac; out.wav does not exist. {past} stands for the sample just past the
# stream's end.
IO = ["--input", "in.flac", "--output", "out.wav"]
REFUSED = [
    ("a negative --seek", IO + ["--seek", "-5"], '--seek "-5": not a sample number', 2),
    ("a negative --seek, onto an existing output",
     ["--input", "in.flac", "--output", "existing.wav", "--seek", "-5"],
     '--seek "-5": not a sample number', 2),
    ("a --seek with a sign", IO + ["--seek", "+5"], '--seek "+5": not a sample number', 2),
    ("a --seek after a space", IO + ["--seek", " 5"], '--seek " 5": not a sample number', 2),
    ("an empty --seek", IO + ["--seek", ""], '--seek "": not a sample number', 2),
    ("a --seek in hexadecimal", IO + ["--seek", "0x10"], '--seek "0x10": not a sample number', 2),
    ("a --seek with a tail", IO + ["--seek", "5x"], '--seek "5x": not a sample number', 2),
    ("a --seek of 2^64", IO + ["--seek", "18446744073709551616"], "not a sample number", 2),
    ("a --seek past the stream, onto an existing output",
     ["--input", "in.flac", "--output", "existing.wav", "--seek", "{past}"],
     "--seek {past}: the stream has", 2),
    ("a --seek without its value", IO + ["--seek"], "--seek needs a value", 2),
    ("a --log-level not in hexadecimal", IO + ["--log-level", "zz"],
     '--log-level "zz": not a hexadecimal', 2),
    ("a negative --log-level", IO + ["--log-level", "-1"], '--log-level "-1": not a hexadecimal',
     2),
    ("a --log-level of 9 digits", IO + ["--log-level", "123456789"], "not a hexadecimal", 2),
    ("an unknown option", IO + ["--frobnicate"], 'unknown option "--frobnicate"', 2),
    ("--output twice", IO + ["--output", "other.wav"], "--output given twice", 2),
    ("--seek with --no-seek", IO + ["--seek", "5", "--no-seek"], "exclude each other", 2),
    ("no --output", ["--input", "in.flac"], "--input and --output are both needed", 2),
    ("the output is the input", ["--input", "in.flac", "--output", "in.flac"],
     "is the input file", 2),
    ("the output is the input by another path",
     ["--input", "in.flac", "--output", "sub/../in.flac"], "is the input file", 2),
    ("the output is a symbolic link to the input", ["--input", "in.flac", "--output", "link.flac"],
     "is the input file", 2),
    ("the input is a symbolic link to the output", ["--input", "link.flac", "--output", "in.flac"],
     "is the input file", 2),
    ("the output is a hard link to the input", ["--input", "in.flac", "--output", "hard.flac"],
     "is the input file", 2),
    ("the input does not exist", ["--input", "missing.flac", "--output", "out.wav"],
     "input missing.flac:", 1),
]
# The inputs that are no FLAC stream: name, the arguments, what stderr must say, what
# stdout must say (the configure's answer that the poster got), the exit code.
NOT_CONFIGURED = "configure: ZOR_BAD_VALUE (22), not configured"
NOT_FLAC = [
    ("a WAV file", ["--input", "existing.wav", "--output", "out.wav"],
     'not a FLAC stream: it does not begin with "fLaC"', NOT_CONFIGURED, 1),
    ("random bytes", ["--input", "random.bin", "--output", "out.wav"],
     'not a FLAC stream: it does not begin with "fLaC"', NOT_CONFIGURED, 1),
    ("a FLAC stream cut inside its header", ["--input", "cut.flac", "--output", "out.wav"],
     "the stream ends inside its header", NOT_CONFIGURED, 1),
]


def snapshot(directory):
    """Every entry under `directory`: its kind, size, time of change and content."""
    entries = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = Path(root) / name
            st = path.lstat()
            content = (hashlib.sha256(path.read_bytes()).hexdigest()
                       if path.is_file() and not path.is_symlink() else os.readlink(path)
                       if path.is_symlink() else None)
            entries[str(path.relative_to(directory))] = (st.st_mode, st.st_size, st.st_mtime_ns,
                                                         content)
    return entries


def check_refused(args, stream, name, command, message, code, said=None):
    """A refused command line says why, exits with `code` and touches no file; with
    `said`, its stdout says that too."""
    work = args.work / "refused"
    shutil.rmtree(work, ignore_errors=True)
    (work / "sub").mkdir(parents=True)
    shutil.copyfile(stream.flac, work / "in.flac")
    os.symlink("in.flac", work / "link.flac")
    os.link(work / "in.flac", work / "hard.flac")
    (work / "existing.wav").write_bytes(stream.reference)
    (work / "random.bin").write_bytes(random.Random(5).randbytes(40000))
    (work / "cut.flac").write_bytes(stream.flac.read_bytes()[:100])
    past = str(stream.total + 1)
    command = [a.replace("{past}", past) for a in command]
    message = message.replace("{past}", past)
    before = snapshot(work)
    run_ = subprocess.run(args.example + command, cwd=work, capture_output=True, text=True,
                          timeout=60)
    after = snapshot(work)
    failures = []
    if run_.returncode != code:
        failures.append(f"exit code {run_.returncode}, expected {code}")
    if message not in run_.stderr:
        failures.append(f"stderr does not say {message!r}")
    if said is not None and said not in run_.stdout:
        failures.append(f"stdout does not say {said!r}")
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    if changed:
        failures.append(f"files made or changed: {', '.join(changed)}")
    print(f"refused {'input' if said else 'command line'}, {name} ({' '.join(command)}): "
          f"{'; '.join(failures) if failures else 'refused, no file touched'}")
    if failures:
        print(f"--- output of the example:\n{run_.stdout}{run_.stderr}---")
    return not failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flac", required=True)
    parser.add_argument("--sox", required=True)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("example", nargs="+", help="the example, after any emulator")
    args = parser.parse_args()
    # The refused command lines run in a directory of their own.
    args.example = [os.path.abspath(a) if os.path.exists(a) else a for a in args.example]
    args.work.mkdir(parents=True, exist_ok=True)
    results = []
    # bits, channels, and whether the seeks run on this format too: only on streams of more
    # than SEEK_BYTES, so that the producer, half-way through the file, has had to wait for
    # the decoder to take input from its pool (8 buffers of 4 KiB, after the metadata and
    # flac's 8 KiB of padding) and the flush catches output on its way.
    formats = [(8, 1, False), (8, 2, True), (8, 6, False), (16, 1, False), (16, 2, True),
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
            assert stream.flac.stat().st_size > SEEK_BYTES, f"{stream.name}: too short to seek"
            cases += [
                ("seek forward", ["--seek", str(forward)], forward),
                ("seek back", ["--seek", str(back)], back),
                ("seek to a frame's start", ["--seek", str(BLOCK * 30)], BLOCK * 30),
                ("seek forward, paced at the real rate", ["--realtime", "--seek", str(forward)],
                 forward),
            ]
        results += [check(args, stream, *case) for case in cases]
        if (bits, channels) == (16, 2):
            results += [check_refused(args, stream, *case) for case in REFUSED]
            results += [check_refused(args, stream, name, command, message, code, said)
                        for name, command, message, said, code in NOT_FLAC]
    print(f"runs without a fault: {results.count(True)} of {len(results)}")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
