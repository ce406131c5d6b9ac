// WavFile: the example's output device, a RIFF/WAVE file of 16-bit PCM written as the
// samples come. The header is written first with sizes of zero and mended by close().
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
    // Writes the header of 16-bit PCM with `channels` at `sampleRate`; once, before any
    // samples. One thread at a time; blocks on the file system.
    bool writeHeader(uint32_t sampleRate, uint32_t channels);
    // Appends `frames` frames of interleaved samples, little-endian whatever the host.
    // One thread at a time; blocks on the file system.
    bool append(const int16_t* interleaved, uint32_t frames);
    // Writes the sizes into the header and closes the file. Returns false when a write
    // failed, then or before. One thread at a time; blocks on the file system.
    bool close();

    // Frames appended so far. One thread at a time; never blocks.
    uint64_t framesWritten() const { return mFramesWritten; }

  private:
    bool writeWords(uint32_t riffBytes, uint32_t dataBytes);

    std::FILE* mFile = nullptr;
    uint32_t mChannels = 0;
    uint32_t mSampleRate = 0;
    uint64_t mFramesWritten = 0;
    bool mFailed = false;
};

}  // namespace example
