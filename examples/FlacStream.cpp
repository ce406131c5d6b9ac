// The example's FLAC stream (see FlacStream.h): the codec over queued input bytes, and
// the extractor over a file.
#include "FlacStream.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <system_error>

namespace example {

namespace {

// Both metadata callbacks fill their mFormat through this. A block of another type leaves `format`
// as it was, so a sampleRate still at 0 tells readHeader() and openSeeker() that no STREAMINFO
// came.
void copyFormat(const FLAC__StreamMetadata* metadata, FlacFormat* format) {
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) {
        return;
    }
    const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
    format->sampleRate = info.sample_rate;
    format->channels = info.channels;
    format->bitsPerSample = info.bits_per_sample;
    format->totalSamples = info.total_samples;
    format->maxBlockSize = info.max_blocksize;
    format->maxFrameBytes = info.max_framesize;
}

// The frame number is widened before the multiplication because the product can pass 32 bits:
// frame 2,000,000 of 4096 samples starts at sample 8,192,000,000.
uint64_t firstSampleOf(const FLAC__Frame* frame) {
    // libFLAC hands frames to the write callback numbered by sample; a frame number
    // would count blocks of the frame's size.
    return frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
               ? frame->header.number.sample_number
               : static_cast<uint64_t>(frame->header.number.frame_number) * frame->header.blocksize;
}

}  // namespace

// ---- FlacDecoder ----

FlacDecoder::~FlacDecoder() {
    if (mDecoder != nullptr) {
        FLAC__stream_decoder_delete(mDecoder);
    }
}

// May be called again on a used object: the old decoder is dropped and the queue, format and
// offsets start afresh, while mErrors keeps counting. After a failure mDecoder is null, which
// readHeader(), decodeFrame(), reset() and finished() check before they use it.
bool FlacDecoder::start() {
    if (mDecoder != nullptr) {
        FLAC__stream_decoder_delete(mDecoder);
    }
    mDecoder = FLAC__stream_decoder_new();
    if (mDecoder == nullptr) {
        std::fprintf(stderr, "decoder: no memory for libFLAC's decoder\n");
        return false;
    }
    // Read and tell only: the codec sees the bytes that it is handed and never seeks;
    // tell gives libFLAC's decode position (FLAC__stream_decoder_get_decode_position).
    const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
        mDecoder, readCallback, nullptr, tellCallback, nullptr, nullptr, writeCallback,
        metadataCallback, errorCallback, this);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        std::fprintf(stderr, "decoder: init: %s\n", FLAC__StreamDecoderInitStatusString[init]);
        FLAC__stream_decoder_delete(mDecoder);
        mDecoder = nullptr;
        return false;
    }
    mFormat = FlacFormat();
    mBytes.clear();
    mHead = 0;
    mBaseOffset = 0;
    mEndOfStream = false;
    return true;
}

// Walks the chain of metadata blocks by their length fields, without libFLAC. For a stream whose
// only block is a 34-byte STREAMINFO, `at` goes from 4 to 4 + 4 + 34 = 42. With 42 bytes or more
// queued the result is 42; with 41 it is 0.
size_t FlacDecoder::headerBytes(bool* flac) const {
    // "fLaC", then metadata blocks: a byte of the last-block flag and the type, 3 bytes of
    // length (big-endian), the block. Nothing is read past the stream's first bytes.
    static const uint8_t kMarker[4] = {'f', 'L', 'a', 'C'};
    *flac = mBytes.empty() ||
            std::memcmp(mBytes.data(), kMarker, std::min<size_t>(mBytes.size(), 4)) == 0;
    // Fewer than four queued bytes are compared as far as they go, so "fL" still counts as a
    // possible FLAC stream. The loop's bound then keeps it from reading a block header that is not
    // there.
    size_t at = 4;
    while (*flac && at + 4 <= mBytes.size()) {
        const bool last = (mBytes[at] & 0x80) != 0;
        at += 4 + ((static_cast<size_t>(mBytes[at + 1]) << 16) |
                   (static_cast<size_t>(mBytes[at + 2]) << 8) | mBytes[at + 3]);
        // The block's length is known but its last bytes are not queued yet. Later calls walk
        // again from the first block, as no position is kept between calls.
        if (at > mBytes.size()) {
            break;
        }
        if (last) {
            return at;
        }
    }
    return 0;
}

FlacDecoder::Header FlacDecoder::readHeader(FlacFormat* format) {
    if (mDecoder == nullptr) {
        return Header::kNotFlac;
    }
    // Before the header is read, nothing has been dropped: mBytes begins at the stream's
    // first byte.
    bool flac = true;
    const size_t bytes = headerBytes(&flac);
    if (!flac) {
        std::fprintf(stderr, "decoder: not a FLAC stream: it does not begin with \"fLaC\"\n");
        return Header::kNotFlac;
    }
    // A header with bytes missing is worth waiting for only while input can still come; after
    // endOfStream() it can never be completed.
    if (bytes == 0) {
        if (mEndOfStream) {
            std::fprintf(stderr, "decoder: the stream ends inside its header, at byte %zu\n",
                         mBytes.size());
            return Header::kNotFlac;
        }
        return Header::kIncomplete;
    }
    // The header is queued whole: reading it never runs dry.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(mDecoder) ||
        FLAC__stream_decoder_get_state(mDecoder) != FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC ||
        mFormat.sampleRate == 0 || mFormat.channels == 0) {
        // libFLAC also returns true when it meets the end of the stream, hence the check of its
        // state: searching for a frame's sync code is where it stands once the last metadata block
        // is read. The format itself arrives through metadataCallback() during that call.
        std::fprintf(stderr, "decoder: no stream information in the %zu bytes of the header\n",
                     bytes);
        return Header::kNotFlac;
    }
    *format = mFormat;
    return Header::kRead;
}

bool FlacDecoder::queue(const uint8_t* data, size_t bytes, uint64_t offset) {
    // Input must join on exactly, with no gap or overlap. Refused bytes leave the queue untouched,
    // so the piece that was due can still be queued afterwards.
    if (offset != queuedEnd()) {
        std::fprintf(stderr,
                     "decoder: input at byte %" PRIu64 " where byte %" PRIu64
                     " was due: input lost or out of order\n",
                     offset, queuedEnd());
        ++mErrors;
        return false;
    }
    // Drops what libFLAC has read once it is half of what is kept.
    if (mHead > 0 && mHead * 2 >= mBytes.size()) {
        // Waiting for half means that an erase never moves more bytes than it drops. With 10000
        // bytes kept, a head of 4000 leaves them in place; a head of 5000 drops 5000 and moves
        // 5000. mBaseOffset grows by what the vector loses, so queuedEnd() does not change.
        mBytes.erase(mBytes.begin(), mBytes.begin() + static_cast<std::ptrdiff_t>(mHead));
        mBaseOffset += mHead;
        mHead = 0;
    }
    // The vector may reallocate here. That is harmless to libFLAC, as readCallback() copies bytes
    // out and hands it no pointer into mBytes.
    mBytes.insert(mBytes.end(), data, data + bytes);
    return true;
}

bool FlacDecoder::nextFrameQueued() const {
    // The last frames can be shorter than the bound below and would otherwise wait forever. If
    // libFLAC runs out of bytes now, readCallback() can answer with the end of the stream.
    if (mEndOfStream) {
        return true;
    }
    // libFLAC's read callback cannot say "later": a frame is started only when its
    // bytes, at most the longest frame of the stream, are all queued. Bytes before the
    // decode position are decoded; libFLAC may hold some after it already.
    FLAC__uint64 position = 0;
    // mHead would be the wrong measure, since libFLAC reads ahead in chunks. The decode position
    // is tellCallback()'s answer less what libFLAC holds unused: 8192 told with 3000 unused gives
    // 5192.
    if (!FLAC__stream_decoder_get_decode_position(mDecoder, &position)) {
        return false;
    }
    // For 4096-sample blocks of 16-bit stereo with no stated maximum, the bound is 4096 * 2 * 3 +
    // 1024 = 25600 bytes: (16 + 8) / 8 gives the 3 bytes that a 17-bit side sample needs.
    uint64_t frameBytes = mFormat.maxFrameBytes;
    if (frameBytes == 0) {
        // Unknown: the longest frame that the format allows for these blocks (a verbatim
        // side channel has one bit more), with room for the headers.
        frameBytes = static_cast<uint64_t>(mFormat.maxBlockSize) * mFormat.channels *
                         ((mFormat.bitsPerSample + 8) / 8) +
                     1024;
    }
    // The test uses the longest frame, not the actual one, whose size is unknown before decoding.
    // A short frame may therefore be held back although it is complete, until more input or
    // endOfStream() comes.
    return queuedEnd() >= position + frameBytes;
}

bool FlacDecoder::decodeFrame(PcmFrame* out) {
    // The null check must stay first: nextFrameQueued() passes mDecoder to libFLAC unchecked.
    if (mDecoder == nullptr || finished() || !nextFrameQueued()) {
        return false;
    }
    // writeCallback() runs inside the process call and finds the destination through mOut. It is
    // cleared right after, so that no pointer to the caller's frame outlives this call.
    mOut = out;
    mDecoded = false;
    const bool ok = FLAC__stream_decoder_process_single(mDecoder);
    mOut = nullptr;
    if (!ok) {
        std::fprintf(stderr, "decoder: %s\n",
                     FLAC__stream_decoder_get_resolved_state_string(mDecoder));
        ++mErrors;
        return false;
    }
    // Success from libFLAC does not mean a frame: at the stream's end it returns true without
    // calling writeCallback(). Only mDecoded says whether `out` was filled.
    return mDecoded;
}

// mFormat is kept, so decoding goes on after a seek without reading the header again, and
// nextFrameQueued() still has its bound. The next queue() must pass this same `offset`. The flush
// also takes libFLAC out of its end-of-stream state, so finished() turns false again.
bool FlacDecoder::reset(uint64_t offset) {
    mBytes.clear();
    mHead = 0;
    mBaseOffset = offset;
    mEndOfStream = false;
    // Empties libFLAC's own buffer and has it look for the next frame's sync code.
    return mDecoder != nullptr && FLAC__stream_decoder_flush(mDecoder);
}

// endOfStream() alone does not make this true; libFLAC must first have used up the queue and been
// told of the end by readCallback().
bool FlacDecoder::finished() const {
    return mDecoder != nullptr &&
           FLAC__stream_decoder_get_state(mDecoder) == FLAC__STREAM_DECODER_END_OF_STREAM;
}

FLAC__StreamDecoderReadStatus FlacDecoder::readCallback(const FLAC__StreamDecoder*,
                                                        FLAC__byte buffer[], size_t* bytes,
                                                        void* self) {
    auto* d = static_cast<FlacDecoder*>(self);
    const size_t left = d->mBytes.size() - d->mHead;
    if (left == 0) {
        *bytes = 0;
        if (d->mEndOfStream) {
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }
        // Aborting makes the process call fail, which decodeFrame() counts as an error. libFLAC
        // then stays in its aborted state until it is flushed, as reset() does.
        std::fprintf(stderr, "decoder: input ran dry inside a frame\n");
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    // `*bytes` comes in as the buffer's capacity and goes out as the count delivered. A short
    // count is allowed: room for 8192 with 3000 left delivers 3000.
    const size_t n = std::min(*bytes, left);
    std::memcpy(buffer, d->mBytes.data() + d->mHead, n);
    d->mHead += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus FlacDecoder::tellCallback(const FLAC__StreamDecoder*,
                                                        FLAC__uint64* offset, void* self) {
    // mHead counts from the start of the vector, not of the stream, so the dropped bytes are added
    // back: a base of 5000 and a head of 1200 tell 6200.
    auto* d = static_cast<FlacDecoder*>(self);
    *offset = d->mBaseOffset + d->mHead;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus FlacDecoder::writeCallback(const FLAC__StreamDecoder*,
                                                          const FLAC__Frame* frame,
                                                          const FLAC__int32* const buffer[],
                                                          void* self) {
    auto* d = static_cast<FlacDecoder*>(self);
    PcmFrame* out = d->mOut;
    if (out == nullptr) {
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    const uint32_t frames = frame->header.blocksize;
    const uint32_t channels = frame->header.channels;
    out->frames = frames;
    out->firstSample = firstSampleOf(frame);
    out->samples.resize(static_cast<size_t>(frames) * channels);
    // libFLAC delivers one array per channel; the output alternates them. In stereo, sample 3 of
    // channel 1 lands at index 3 * 2 + 1 = 7.
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            out->samples[static_cast<size_t>(i) * channels + c] = buffer[c][i];
        }
    }
    d->mDecoded = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacDecoder::metadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                                   void* self) {
    copyFormat(metadata, &static_cast<FlacDecoder*>(self)->mFormat);
}

void FlacDecoder::errorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                                void* self) {
    // An error is counted but does not stop decoding by itself: libFLAC goes on to look for a
    // frame that it can read.
    ++static_cast<FlacDecoder*>(self)->mErrors;
    std::fprintf(stderr, "decoder: %s\n", FLAC__StreamDecoderErrorStatusString[status]);
}

// ---- FlacFileSource ----

FlacFileSource::~FlacFileSource() {
    if (mSeeker != nullptr) {
        FLAC__stream_decoder_delete(mSeeker);
    }
    if (mFile != nullptr) {
        std::fclose(mFile);
    }
}

bool FlacFileSource::open(const std::string& path) {
    mPath = path;
    mFile = std::fopen(path.c_str(), "rb");
    if (mFile == nullptr || fseeko(mFile, 0, SEEK_END) != 0) {
        std::fprintf(stderr, "input %s: %s\n", path.c_str(),
                     std::error_code(errno, std::generic_category()).message().c_str());
        return false;
    }
    // The size is taken once. read() never goes past it if the file grows later, and reports a
    // read error if the file has become shorter.
    mFileBytes = static_cast<uint64_t>(ftello(mFile));
    if (fseeko(mFile, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "input %s: %s\n", path.c_str(),
                     std::error_code(errno, std::generic_category()).message().c_str());
        return false;
    }
    mOffset = 0;
    return true;
}

bool FlacFileSource::openSeeker() {
    if (mSeeker != nullptr) {
        return true;
    }
    // The seek decoder opens the path for itself, so its reads and seeks do not move mFile's
    // position.
    mSeeker = FLAC__stream_decoder_new();
    if (mSeeker == nullptr ||
        FLAC__stream_decoder_init_file(mSeeker, mPath.c_str(), writeCallback, metadataCallback,
                                       errorCallback,
                                       this) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
        !FLAC__stream_decoder_process_until_end_of_metadata(mSeeker)) {
        std::fprintf(stderr, "seek: %s: not a FLAC stream\n", mPath.c_str());
        return false;
    }
    // Where the metadata ends, the first frame begins.
    FLAC__uint64 firstFrame = 0;
    // A first frame beyond mFileBytes is refused because the offset ends up in mOffset, and read()
    // subtracts that from mFileBytes without a sign.
    if (!FLAC__stream_decoder_get_decode_position(mSeeker, &firstFrame) ||
        mFormat.sampleRate == 0 || firstFrame > mFileBytes) {
        std::fprintf(stderr, "seek: %s: no stream information\n", mPath.c_str());
        return false;
    }
    mFirstFrame = firstFrame;
    return true;
}

size_t FlacFileSource::read(uint8_t* out, size_t capacity) {
    // Capping the request at the bytes left makes the end of the file a plain 0, so that any short
    // fread is an error. At offset 9000 of 10000, a capacity of 4096 asks for 1000.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, mFileBytes - mOffset));
    const size_t got = want == 0 ? 0 : std::fread(out, 1, want, mFile);
    if (got < want) {
        std::fprintf(stderr, "input: read error at byte %" PRIu64 "\n", mOffset + got);
        mFailed = true;
    }
    mOffset += got;
    return got;
}

// With 4096-sample blocks, sample 5000 seeks to 4999, in the frame 4096..8191, and the answer is
// 8192. Sample 4096 seeks to 4095 and the answer is 4096 itself. Sample 0 has none before it and
// goes straight to mFirstFrame.
bool FlacFileSource::seekToFrameAtOrAfter(uint64_t sample, uint64_t* frameSample) {
    if (!openSeeker()) {
        return false;
    }
    FLAC__uint64 position = mFirstFrame;
    uint64_t first = 0;
    if (sample > 0) {
        // A sample equal to the total is let through: the last frame is decoded, and the result is
        // the stream's length with no frame left to read.
        if (mFormat.totalSamples != 0 && sample > mFormat.totalSamples) {
            std::fprintf(stderr, "seek: sample %" PRIu64 " is past the stream's %" PRIu64 "\n",
                         sample, mFormat.totalSamples);
            return false;
        }
        // libFLAC decodes the frame that holds the sample before: the next frame, the
        // first that begins at or after `sample`, starts where that one ends.
        mSeekFrameEnd = 0;
        if (!FLAC__stream_decoder_seek_absolute(mSeeker, sample - 1) ||
            !FLAC__stream_decoder_get_decode_position(mSeeker, &position)) {
            std::fprintf(stderr, "seek: to sample %" PRIu64 ": %s\n", sample,
                         FLAC__stream_decoder_get_resolved_state_string(mSeeker));
            // A failed seek leaves libFLAC in an error state that must be flushed before the
            // decoder is used again. The message comes first, since flushing changes the state
            // that it prints.
            FLAC__stream_decoder_flush(mSeeker);
            return false;
        }
        first = mSeekFrameEnd;
    }
    if (fseeko(mFile, static_cast<off_t>(position), SEEK_SET) != 0) {
        std::fprintf(stderr, "seek: to byte %" PRIu64 ": %s\n", static_cast<uint64_t>(position),
                     std::error_code(errno, std::generic_category()).message().c_str());
        return false;
    }
    // Set only once mFile has moved, so a failed seek leaves offset() and the next read() as they
    // were. The new offset is the start of a frame, as FlacDecoder::reset() requires.
    mOffset = position;
    *frameSample = first;
    return true;
}

FLAC__StreamDecoderWriteStatus FlacFileSource::writeCallback(const FLAC__StreamDecoder*,
                                                             const FLAC__Frame* frame,
                                                             const FLAC__int32* const[],
                                                             void* self) {
    // After a seek libFLAC may hand over the frame cut to begin at the target. The sum still gives
    // the frame's end, because the first sample rises by as much as the block size falls: 4999 +
    // 3193 = 8192.
    static_cast<FlacFileSource*>(self)->mSeekFrameEnd =
        firstSampleOf(frame) + frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacFileSource::metadataCallback(const FLAC__StreamDecoder*,
                                      const FLAC__StreamMetadata* metadata, void* self) {
    copyFormat(metadata, &static_cast<FlacFileSource*>(self)->mFormat);
}

void FlacFileSource::errorCallback(const FLAC__StreamDecoder*,
                                   FLAC__StreamDecoderErrorStatus status, void* self) {
    // Errors of the seek decoder share this flag with read(), so failed() can be true though every
    // read() succeeded.
    static_cast<FlacFileSource*>(self)->mFailed = true;
    std::fprintf(stderr, "input: %s\n", FLAC__StreamDecoderErrorStatusString[status]);
}

}  // namespace example
