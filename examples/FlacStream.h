// The two ends of the example's FLAC stream, on libFLAC's stream decoder:
// - FlacFileSource, the extractor: reads a file's bytes in pieces from its first byte on,
//   header included, and finds the frame to restart at for a seek.
// - FlacDecoder, the codec: reads the stream's header (STREAMINFO) from the first pieces
//   handed to it, then decodes the rest, frame by frame, into interleaved PCM samples at
//   the stream's own depth. It never waits for input: the header is read, and a frame
//   decoded, only once all of its bytes have arrived.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace example {

// What STREAMINFO says of a stream.
struct FlacFormat {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
    uint64_t totalSamples = 0;   // frames of the whole stream; 0 when unknown
    uint32_t maxBlockSize = 0;   // frames of the longest block
    uint32_t maxFrameBytes = 0;  // bytes of the longest frame; 0 when unknown
};

// One decoded frame: interleaved samples, and where they stand in the stream. Each sample
// holds the stream's value as it is, signed, of the stream's bitsPerSample (an 8-bit
// sample is -128..127, a 24-bit one -8388608..8388607).
struct PcmFrame {
    std::vector<int32_t> samples;
    uint64_t firstSample = 0;  // stream position of the first frame of samples
    uint32_t frames = 0;
};

class FlacDecoder {
  public:
    FlacDecoder() = default;
    ~FlacDecoder();

    FlacDecoder(const FlacDecoder&) = delete;
    FlacDecoder& operator=(const FlacDecoder&) = delete;

    // What readHeader() found.
    enum class Header {
        kIncomplete,  // its bytes have not all arrived yet
        kRead,        // read: the format is known, frames follow
        kNotFlac,     // not a FLAC stream, or one that ends inside its header (logged)
    };

    // Makes the decoder, to be fed from the stream's first byte on. Returns false, logged
    // on stderr, when libFLAC's decoder cannot be had. The thread that decodes; never
    // blocks.
    bool start();
    // Reads the stream's header (the "fLaC" marker and the metadata blocks, STREAMINFO
    // first) from the queued bytes once all of them are there, and then sets `format`.
    // Call it after each queue() until it answers kRead or kNotFlac. The thread that
    // decodes; never blocks.
    Header readHeader(FlacFormat* format);
    // Queues the input bytes found at `offset` in the stream. Returns false, logged,
    // when they do not follow the bytes queued before: input lost or reordered.
    // The thread that decodes; never blocks.
    bool queue(const uint8_t* data, size_t bytes, uint64_t offset);
    // No input follows what is queued: the last frames are decoded whatever their size.
    // The thread that decodes; never blocks.
    void endOfStream() { mEndOfStream = true; }
    // Decodes the next frame into `out` when all of its bytes are queued. Returns false
    // when there is none to decode yet, or none left. The thread that decodes; never
    // blocks.
    bool decodeFrame(PcmFrame* out);
    // Forgets the queued input and the decoder's place in the stream: the next input
    // begins at `offset`, the start of a frame. The thread that decodes; never blocks.
    bool reset(uint64_t offset);
    // Whether the stream has been decoded to its end. The thread that decodes.
    bool finished() const;
    // How many errors libFLAC reported (lost sync, a bad header, a CRC mismatch).
    uint32_t errors() const { return mErrors; }

  private:
    static FLAC__StreamDecoderReadStatus readCallback(const FLAC__StreamDecoder* decoder,
                                                      FLAC__byte buffer[], size_t* bytes,
                                                      void* self);
    static FLAC__StreamDecoderTellStatus tellCallback(const FLAC__StreamDecoder* decoder,
                                                      FLAC__uint64* offset, void* self);
    static FLAC__StreamDecoderWriteStatus writeCallback(const FLAC__StreamDecoder* decoder,
                                                        const FLAC__Frame* frame,
                                                        const FLAC__int32* const buffer[],
                                                        void* self);
    static void metadataCallback(const FLAC__StreamDecoder* decoder,
                                 const FLAC__StreamMetadata* metadata, void* self);
    static void errorCallback(const FLAC__StreamDecoder* decoder,
                              FLAC__StreamDecoderErrorStatus status, void* self);

    // Stream offset just past the queued bytes.
    uint64_t queuedEnd() const { return mBaseOffset + mBytes.size(); }
    // Whether the next frame lies wholly in what is queued.
    bool nextFrameQueued() const;
    // The bytes of the header when they are all queued; 0 while some are missing. Sets
    // `flac` to false when the bytes cannot begin a FLAC stream.
    size_t headerBytes(bool* flac) const;

    FLAC__StreamDecoder* mDecoder = nullptr;
    FlacFormat mFormat;
    std::vector<uint8_t> mBytes;  // queued input; libFLAC has read those before mHead
    size_t mHead = 0;
    uint64_t mBaseOffset = 0;  // stream offset of mBytes[0]
    bool mEndOfStream = false;
    PcmFrame* mOut = nullptr;  // where the write callback puts the frame being decoded
    bool mDecoded = false;
    uint32_t mErrors = 0;
};

class FlacFileSource {
  public:
    FlacFileSource() = default;
    ~FlacFileSource();

    FlacFileSource(const FlacFileSource&) = delete;
    FlacFileSource& operator=(const FlacFileSource&) = delete;

    // Opens the file at `path`, whatever it holds: the codec finds out whether it is a
    // FLAC stream. Returns false, with the reason on stderr, when it cannot be read.
    // One thread at a time; blocks on I/O.
    bool open(const std::string& path);
    uint64_t fileBytes() const { return mFileBytes; }
    // Stream offset of the next byte that read() gives; 0, the header's, after open().
    uint64_t offset() const { return mOffset; }
    // Reads up to `capacity` bytes from offset(). Returns how many; 0 at the end or on
    // a read error (then logged, and failed() is true). One thread at a time; blocks on I/O.
    size_t read(uint8_t* out, size_t capacity);
    bool failed() const { return mFailed; }
    // Moves offset() to the first frame that begins at or after `sample` and sets
    // `frameSample` to that frame's first sample (the stream's length when none is
    // left). Returns false, logged, when the stream cannot seek there; nothing moves.
    // The first seek reads the stream's metadata for a seek decoder of its own.
    // One thread at a time; blocks on I/O.
    bool seekToFrameAtOrAfter(uint64_t sample, uint64_t* frameSample);

  private:
    // Makes the seek decoder and reads the stream's metadata with it, once.
    bool openSeeker();

    static FLAC__StreamDecoderWriteStatus writeCallback(const FLAC__StreamDecoder* decoder,
                                                        const FLAC__Frame* frame,
                                                        const FLAC__int32* const buffer[],
                                                        void* self);
    static void metadataCallback(const FLAC__StreamDecoder* decoder,
                                 const FLAC__StreamMetadata* metadata, void* self);
    static void errorCallback(const FLAC__StreamDecoder* decoder,
                              FLAC__StreamDecoderErrorStatus status, void* self);

    std::string mPath;
    std::FILE* mFile = nullptr;
    // A second decoder on the same file, used only to find frames (libFLAC's seek).
    FLAC__StreamDecoder* mSeeker = nullptr;
    FlacFormat mFormat;        // as the seek decoder read it
    uint64_t mFirstFrame = 0;  // stream offset of the first frame, where the header ends
    uint64_t mFileBytes = 0;
    uint64_t mOffset = 0;
    uint64_t mSeekFrameEnd = 0;  // sample just past the frame that the seek decoded
    bool mFailed = false;
};

}  // namespace example
