// The RIFF/WAVE writer of the example (see WavFile.h): the header, then the samples.
#include "WavFile.h"

#include <cerrno>
#include <system_error>
#include <vector>

namespace example {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xfffe;
// The sub-format of WAVE_FORMAT_EXTENSIBLE for PCM: KSDATAFORMAT_SUBTYPE_PCM, as stored.
constexpr uint8_t kSubFormatPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// The speakers of FLAC's channel orders, as WAVE_FORMAT_EXTENSIBLE's mask has them (the
// masks that `flac -d` writes): mono is front centre; 5 channels are front left, right
// and centre and the two sides; 7 add the back centre and 8 the two backs.
constexpr uint32_t kChannelMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x607, 0x3f, 0x70f, 0x63f};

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

bool WavFile::writeHeader(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample) {
    if (channels < 1 || channels > 8 || bitsPerSample < 4 || bitsPerSample > 32) {
        std::fprintf(stderr, "output: no WAV file of %u channels of %u bits\n", channels,
                     bitsPerSample);
        mFailed = true;
        return false;
    }
    mSampleRate = sampleRate;
    mChannels = channels;
    mBitsPerSample = bitsPerSample;
    mBytesPerSample = (bitsPerSample + 7) / 8;
    return writeWords(0, 0);
}

// Plain PCM holds one or two channels of 8 or 16 bits; anything else takes the extensible
// format, which says which speakers the channels are and how many bits are valid.
bool WavFile::extensible() const {
    return mChannels > 2 || mBitsPerSample > 16 || mBitsPerSample % 8 != 0;
}

bool WavFile::writeWords(uint32_t riffBytes, uint32_t dataBytes) {
    const uint32_t frameBytes = mChannels * mBytesPerSample;
    std::vector<uint8_t> header;
    header.reserve(headerBytes());
    putTag(header, "RIFF");
    put32(header, riffBytes);
    putTag(header, "WAVE");
    putTag(header, "fmt ");
    put32(header, extensible() ? 40 : 16);  // the size of the format chunk
    put16(header, extensible() ? kFormatExtensible : kFormatPcm);
    put16(header, mChannels);
    put32(header, mSampleRate);
    put32(header, mSampleRate * frameBytes);  // bytes a second
    put16(header, frameBytes);                // bytes a frame
    put16(header, mBytesPerSample * 8);       // the container's bits
    if (extensible()) {
        put16(header, 22);  // the size of the extension
        put16(header, mBitsPerSample);
        put32(header, kChannelMasks[mChannels]);
        header.insert(header.end(), kSubFormatPcm, kSubFormatPcm + sizeof(kSubFormatPcm));
    }
    putTag(header, "data");
    put32(header, dataBytes);
    if (mFile == nullptr || std::fwrite(header.data(), 1, header.size(), mFile) != header.size()) {
        mFailed = true;
    }
    return !mFailed;
}

bool WavFile::append(const int32_t* interleaved, uint32_t frames) {
    const size_t samples = static_cast<size_t>(frames) * mChannels;
    // A depth short of its container stands in the container's high bits.
    const uint32_t shift = mBytesPerSample * 8 - mBitsPerSample;
    std::vector<uint8_t> bytes;
    bytes.reserve(samples * mBytesPerSample);
    for (size_t i = 0; i < samples; ++i) {
        uint32_t value = static_cast<uint32_t>(interleaved[i]) << shift;
        if (mBytesPerSample == 1) {
            value += 0x80;  // 8-bit WAV samples are unsigned, 128 the silence
        }
        for (uint32_t b = 0; b < mBytesPerSample; ++b) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * b)));
        }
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
    const uint64_t dataBytes = mFramesWritten * mChannels * mBytesPerSample;
    // RIFF chunks are of an even size: data of an odd size is followed by a pad byte,
    // counted in the RIFF chunk's size but not in the data chunk's.
    const uint32_t pad = dataBytes % 2;
    if (pad != 0 && std::fputc(0, mFile) == EOF) {
        mFailed = true;
    }
    // RIFF counts in 32 bits.
    const bool fits = dataBytes <= UINT32_MAX - headerBytes() - pad;
    if (!fits || std::fseek(mFile, 0, SEEK_SET) != 0) {
        mFailed = true;
    } else {
        writeWords(static_cast<uint32_t>(dataBytes) + pad + headerBytes() - 8,
                   static_cast<uint32_t>(dataBytes));
    }
    if (std::fclose(mFile) != 0) {
        mFailed = true;
    }
    mFile = nullptr;
    return !mFailed;
}

}  // namespace example
