// WavFile: the example's output device, a RIFF/WAVE file of PCM at the stream's own depth
// (8 to 32 bits), laid out as `flac -d` writes it: the 44-byte header of plain PCM for one
// or two channels of 8 or 16 bits, the 68-byte WAVE_FORMAT_EXTENSIBLE header for more
// channels or more bits. The header is written first with sizes of zero and mended by
// close().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace example {

class WavFile {
  public:
    WavFile() = default;
    ~WavFile();  // closes the file if close() was not called (its sizes then stay wrong)

    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Creates (or truncates) `path`. Returns false, with the reason on stderr, when the
    // file cannot be made. One thread at a time; blocks on the file system.
    bool open(const std::string& path);
    // Writes the header of `channels` (1..8) at `sampleRate` of `bitsPerSample` (4..32)
    // bits; once, before any samples. Returns false, with the reason on stderr, for a
    // format it cannot write. One thread at a time; blocks on the file system.
    bool writeHeader(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample);
    // Appends `frames` frames of interleaved samples, each a signed value of
    // `bitsPerSample` bits, little-endian whatever the host (8-bit samples unsigned, as
    // WAV has them). One thread at a time; blocks on the file system.
    bool append(const int32_t* interleaved, uint32_t frames);
    // Writes the sizes into the header, and the pad byte after data of an odd size, and
    // closes the file. Returns false when a write failed, then or before. One thread at
    // a time; blocks on the file system.
    bool close();

    // Frames appended so far. One thread at a time; never blocks.
    uint64_t framesWritten() const { return mFramesWritten; }

  private:
    bool extensible() const;
    uint32_t headerBytes() const { return extensible() ? 68 : 44; }
    bool writeWords(uint32_t riffBytes, uint32_t dataBytes);

    std::FILE* mFile = nullptr;
    uint32_t mChannels = 0;
    uint32_t mSampleRate = 0;
    uint32_t mBitsPerSample = 0;
    uint32_t mBytesPerSample = 0;  // the container: whole bytes that hold bitsPerSample
    uint64_t mFramesWritten = 0;
    bool mFailed = false;
};

}  // namespace example
