// The RIFF/WAVE writer of the example (see WavFile.h): a 44-byte header, then the
// samples.
#include "WavFile.h"

#include <cerrno>
#include <system_error>
#include <vector>

namespace example {

namespace {

// 12 bytes of RIFF/WAVE tags and size, 24 of format chunk and 8 of data chunk header.
constexpr uint32_t kHeaderBytes = 44;
constexpr uint32_t kBytesPerSample = 2;

void put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xff));
}

// Low half first, so the bytes come out little-endian on any host: 44100 (0xAC44) gives 44 AC 00
// 00.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

void putTag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

}  // namespace

WavFile::~WavFile() {
    if (mFile != nullptr) {
        std::fclose(mFile);
    }
}

bool WavFile::open(const std::string& path) {
    mFile = std::fopen(path.c_str(), "wb");
    if (mFile == nullptr) {
        std::fprintf(stderr, "output %s: %s\n", path.c_str(),
                     std::error_code(errno, std::generic_category()).message().c_str());
        return false;
    }
    return true;
}

// append() and close() compute their sizes from the channel count kept here; until it is set,
// append() writes no bytes yet still counts frames.
bool WavFile::writeHeader(uint32_t sampleRate, uint32_t channels) {
    mSampleRate = sampleRate;
    mChannels = channels;
    return writeWords(0, 0);
}

// Writes at the current file position. mFailed is never cleared, so this also returns false after
// an earlier failed write.
bool WavFile::writeWords(uint32_t riffBytes, uint32_t dataBytes) {
    std::vector<uint8_t> header;
    header.reserve(kHeaderBytes);
    putTag(header, "RIFF");
    put32(header, riffBytes);
    putTag(header, "WAVE");
    putTag(header, "fmt ");
    put32(header, 16);  // the size of the format chunk of plain PCM
    put16(header, 1);   // PCM
    put16(header, mChannels);
    put32(header, mSampleRate);
    put32(header, mSampleRate * mChannels * kBytesPerSample);  // bytes a second
    put16(header, mChannels * kBytesPerSample);                // bytes a frame
    put16(header, kBytesPerSample * 8);
    putTag(header, "data");
    put32(header, dataBytes);
    if (mFile == nullptr || std::fwrite(header.data(), 1, header.size(), mFile) != header.size()) {
        mFailed = true;
    }
    return !mFailed;
}

bool WavFile::append(const int16_t* interleaved, uint32_t frames) {
    const size_t samples = static_cast<size_t>(frames) * mChannels;
    std::vector<uint8_t> bytes;
    bytes.reserve(samples * kBytesPerSample);
    for (size_t i = 0; i < samples; ++i) {
        // The cast keeps the two's complement bits: -2 becomes 0xFFFE, stored as FE FF.
        put16(bytes, static_cast<uint16_t>(interleaved[i]));
    }
    if (mFile == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), mFile) != bytes.size()) {
        mFailed = true;
        return false;
    }
    mFramesWritten += frames;
    return true;
}

bool WavFile::close() {
    if (mFile == nullptr) {
        return false;
    }
    const uint64_t dataBytes = mFramesWritten * mChannels * kBytesPerSample;
    // RIFF counts in 32 bits.
    const bool fits = dataBytes <= UINT32_MAX - kHeaderBytes;
    // When the sizes do not fit, the header keeps its zeros, but the file is still closed below.
    if (!fits || std::fseek(mFile, 0, SEEK_SET) != 0) {
        mFailed = true;
    } else {
        // The RIFF size leaves out its own tag and size field, 8 bytes: 1000 stereo frames give
        // 4000 data bytes and 4036 here. The rewrite covers exactly the old header, so the samples
        // stay untouched.
        writeWords(static_cast<uint32_t>(dataBytes) + kHeaderBytes - 8,
                   static_cast<uint32_t>(dataBytes));
    }
    // fclose() flushes what stdio still buffers, so a full disk may show only now.
    if (std::fclose(mFile) != 0) {
        mFailed = true;
    }
    // Keeps the destructor from closing the file again; a second close() returns false.
    mFile = nullptr;
    return !mFailed;
}

}  // namespace example
