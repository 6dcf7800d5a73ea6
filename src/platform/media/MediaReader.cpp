/*
 * Decodes a media file's tracks into BGRA pictures and stereo float sound for a reader and its
 * outputs, and keeps a shared pool of frame buffers. Each output opens its own demuxer and decoder
 * in open(), which MediaReader::startReading calls for the outputs added before it.
 * nextDecodedFrame then alternates between taking frames from the decoder and feeding it packets,
 * and the video and audio outputs convert what it returns. Pictures go into buffers from
 * takeFrameBuffer, which callers can return through recycleFrameBuffer. Outputs report their end
 * or failure to the reader, whose atomic status and first error record the outcome.
 */
#include "platform/media/MediaReader.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/foundation/UninitialisedBytes.h"
#include "platform/media/MediaFFmpeg.h"

namespace fm {

using namespace media_detail;

// ---- Frames -------------------------------------------------------------------------------------------------

namespace {
// At most this many idle buffers are kept; recycleFrameBuffer drops the oldest beyond it.
constexpr size_t kPooledBuffers = 12;
std::mutex g_poolMutex;
// Idle buffers, oldest first; read and changed only while g_poolMutex is held.
std::vector<std::vector<uint8_t>> g_pool;
}  // namespace

// Returns a vector of exactly size bytes, reusing the most recently pooled buffer whose capacity
// is large enough, so that no fresh allocation is made; a reused buffer may still hold bytes from
// its earlier use.
std::vector<uint8_t> takeFrameBuffer(size_t size) {
    std::vector<uint8_t> buffer;
    {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        // Scans from the back, the most recently recycled end, and takes the first buffer that is
        // large enough; smaller ones stay pooled.
        for (size_t i = g_pool.size(); i-- > 0;)
            if (g_pool[i].capacity() >= size) {
                buffer = std::move(g_pool[i]);
                g_pool.erase(g_pool.begin() + ptrdiff_t(i));
                break;
            }
    }
    // Only a buffer that still has to grow and is at least the threshold is reserved ahead and
    // advised; smaller ones simply grow in resize below.
    if (buffer.capacity() < size && size >= kHugePageAdviceThreshold) {
        // A new frame's pages: a few huge ones where the kernel has them, not thousands taken one fault at a time.
        buffer.reserve(size);
        adviseHugePages(buffer.data(), buffer.capacity());
    }
    buffer.resize(size);
    return buffer;
}

// Keeps the buffer's storage for a later takeFrameBuffer; a vector with no capacity has nothing
// worth keeping. When the pool is full the oldest entry is erased, so only the twelve most recent
// remain.
void recycleFrameBuffer(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() == 0) return;
    // The caller's vector is emptied here and its storage now belongs to the pool.
    std::vector<uint8_t> kept = std::move(buffer);
    std::lock_guard<std::mutex> lock(g_poolMutex);
    if (g_pool.size() >= kPooledBuffers) g_pool.erase(g_pool.begin());  // the oldest goes
    g_pool.push_back(std::move(kept));
}

// Returns the frame turned to the given orientation, or none for an empty frame, for a buffer
// shorter than bytesPerRow times height, or for an unknown orientation. Pixels are moved as 32-bit
// words, which keeps the four BGRA bytes of each pixel together, and rows are read as w pixels
// each.
std::optional<VideoFrame> orientVideoFrame(const VideoFrame& frame, int orientation) {
    if (frame.empty() || frame.bgra.size() < frame.bytesPerRow() * size_t(frame.height)) return std::nullopt;
    const int w = frame.width, h = frame.height;
    const auto* src = reinterpret_cast<const uint32_t*>(frame.bgra.data());
    VideoFrame out;
    out.time = frame.time;
    switch (orientation) {
    // Up returns a copy of the input, unchanged.
    case kOrientationUp: return frame;
    case kOrientationDown: {
        out.width = w, out.height = h;
        out.bgra = takeFrameBuffer(frame.bgra.size());
        auto* dst = reinterpret_cast<uint32_t*>(out.bgra.data());
        const size_t n = size_t(w) * size_t(h);
        // A half turn simply reverses the pixel order: for a 3×2 frame n is 6, so source pixel 0
        // lands at 5.
        for (size_t i = 0; i < n; ++i) dst[n - 1 - i] = src[i];
        return out;
    }
    case kOrientationRight:   // a quarter turn clockwise: source (x, y) lands on (h - 1 - y, x)
    case kOrientationLeft: {  // anticlockwise: source (x, y) lands on (y, w - 1 - x)
        // Width and height swap: a 4×2 frame becomes 2 wide and 4 high.
        out.width = h, out.height = w;
        out.bgra = takeFrameBuffer(frame.bgra.size());
        auto* dst = reinterpret_cast<uint32_t*>(out.bgra.data());
        const bool right = orientation == kOrientationRight;
        // In square tiles, so that reads and writes both stay within a few cache lines.
        constexpr int kTile = 32;
        for (int y0 = 0; y0 < h; y0 += kTile)
            for (int x0 = 0; x0 < w; x0 += kTile) {
                const int y1 = std::min(h, y0 + kTile), x1 = std::min(w, x0 + kTile);
                for (int x = x0; x < x1; ++x) {
                    // Source column x becomes destination row dy: turning right, column 0 becomes
                    // row 0; turning left, it becomes the last row, w - 1.
                    const int dy = right ? x : w - 1 - x;
                    uint32_t* row = dst + size_t(dy) * size_t(h);
                    // Turning right, source row y goes to column h - 1 - y; turning left, it goes
                    // to column y. Trace with w = 4 and h = 2 turning right: source (3, 0) lands
                    // in row 3, column 1.
                    for (int y = y0; y < y1; ++y) row[right ? h - 1 - y : y] = src[size_t(y) * size_t(w) + size_t(x)];
                }
            }
        return out;
    }
    default: return std::nullopt;
    }
}

// ---- Outputs ------------------------------------------------------------------------------------------------

struct MediaReaderOutput::Decoder {
    // The demuxer, opened by this output for itself alone.
    FormatPtr format;
    // Index of the track's stream; open() sets it to trackID - 1.
    int stream = -1;
    CodecPtr codec;
    // Allocated together with the Decoder; a failed allocation leaves it null, which open()
    // checks.
    PacketPtr packet{av_packet_alloc()};
    FramePtr frame{av_frame_alloc()};
    bool flushed = false;               // end of file reached and the decoder told so
    int64_t startPts = 0;               // the clip's origin in the stream's time base
    // Stays AV_NOPTS_VALUE when the start is zero, so video then skips no frames.
    int64_t readFrom = AV_NOPTS_VALUE;  // the reader's start in the stream's time base
};

MediaReaderOutput::MediaReaderOutput(std::shared_ptr<MediaReader> reader, MediaTrack track)
    : reader_(std::move(reader)), track_(std::move(track)) {}
MediaReaderOutput::~MediaReaderOutput() = default;

// Reopens the file for this output, keeps only its stream, opens a decoder with the given thread
// count and seeks to the reader's start. Every failure goes through failed(), which moves the
// reader to Failed, before false is returned.
bool MediaReaderOutput::open(int threads) {
    auto opened = openMediaFile(reader_->asset()->path());
    if (!opened) {
        failed(opened.error());
        return false;
    }
    auto d = std::make_unique<Decoder>();
    d->format = std::move(*opened);
    // Track IDs count from 1, so track 1 is stream 0.
    d->stream = track_.trackID - 1;
    AVFormatContext* fmt = d->format.get();
    if (d->stream < 0 || unsigned(d->stream) >= fmt->nb_streams) {
        failed(mediaError(MediaErrorDecodeFailed, "The track is not in the file."));
        return false;
    }
    // Other streams are marked discarded so the demuxer can skip their packets; nextDecodedFrame
    // still filters packets by stream index.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (int(i) != d->stream) fmt->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = fmt->streams[d->stream];
    auto codec = openDecoder(st, kMaxDecodedPixels, threads);
    if (!codec) {
        failed(codec.error());
        return false;
    }
    d->codec = std::move(*codec);
    if (!d->packet || !d->frame) {
        failed(mediaError(MediaErrorDecodeFailed, "Out of memory."));
        return false;
    }
    // The clip origin in the stream's time base; it is subtracted from every timestamp so that
    // times count from the clip's start.
    d->startPts = clipOrigin(fmt).in(st->time_base);
    const MediaTime start = reader_->startTime();
    if (start.isValid() && start.value > 0) {
        // Example: a start of 3/1, with origin 0 and a 1/90000 time base, gives readFrom 270000.
        d->readFrom = d->startPts + av_rescale_q(start.value, AVRational{1, start.timescale}, st->time_base);
        // Seeking backward lands at or before readFrom, so the frames the outputs need can decode
        // from there and the earlier ones are dropped later. The decoder is flushed only after a
        // successful seek; when the seek fails, reading starts at the beginning and readFrom still
        // trims.
        if (av_seek_frame(fmt, d->stream, d->readFrom, AVSEEK_FLAG_BACKWARD) >= 0)
            avcodec_flush_buffers(d->codec.get());
    }
    decoder_ = std::move(d);
    return true;
}

// Returns the decoder's next frame, feeding it packets whenever it asks for input. It ends through
// finished() on the decoder's end of stream, or when the decoder asks for input after the flush,
// and through failed() on any other error. Each of those sets done_, so later calls return null at
// once; a cancel returns null without setting it.
const void* MediaReaderOutput::nextDecodedFrame() {
    if (done_ || !decoder_) return nullptr;
    Decoder& d = *decoder_;
    for (;;) {
        if (reader_->status() == MediaReader::Status::Cancelled) return nullptr;
        // The previous frame is released here, which is why a returned frame stays valid only
        // until the next call.
        av_frame_unref(d.frame.get());
        int r = avcodec_receive_frame(d.codec.get(), d.frame.get());
        if (r >= 0) return d.frame.get();
        if (r == AVERROR_EOF) {
            finished();
            return nullptr;
        }
        if (r != AVERROR(EAGAIN)) {
            failed(mediaError(MediaErrorDecodeFailed, "The media could not be decoded.", r));
            return nullptr;
        }
        if (d.flushed) {  // the decoder wants input after the flush: nothing more will come
            finished();
            return nullptr;
        }
        // Feed one packet of the track (or the end of the file).
        for (;;) {
            // Reads until a packet of this stream has been sent or the file ends.
            r = av_read_frame(d.format.get(), d.packet.get());
            if (r < 0) {
                // End of file and an I/O error both end the stream: a null packet makes the
                // decoder flush, and the outer loop then receives the frames it still holds.
                if (r != AVERROR_EOF && r != AVERROR(EIO)) {
                    failed(mediaError(MediaErrorDecodeFailed, "The media could not be read.", r));
                    return nullptr;
                }
                avcodec_send_packet(d.codec.get(), nullptr);
                d.flushed = true;
                break;
            }
            const bool ours = d.packet->stream_index == d.stream;
            if (ours) r = avcodec_send_packet(d.codec.get(), d.packet.get());
            // Unreferenced after sending, whether or not the packet belonged to the stream.
            av_packet_unref(d.packet.get());
            if (!ours) continue;
            // EAGAIN and damaged data are tolerated: the packet is dropped and the loop goes back
            // to receiving.
            if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
                failed(mediaError(MediaErrorDecodeFailed, "The media could not be decoded.", r));
                return nullptr;
            }
            break;
        }
    }
}

// Reports the end only once, so the reader counts each output at most once.
void MediaReaderOutput::finished() {
    if (done_) return;
    done_ = true;
    reader_->outputFinished();
}

// Unlike finished(), every call reaches the reader, which keeps only the first error.
void MediaReaderOutput::failed(const Error& error) {
    done_ = true;
    reader_->outputFailed(error);
}

// ---- Video --------------------------------------------------------------------------------------------------

struct MediaReaderVideoOutput::Converter {
    FrameScaler scaler;
};

MediaReaderVideoOutput::MediaReaderVideoOutput(std::shared_ptr<MediaReader> reader, MediaTrack track)
    : MediaReaderOutput(std::move(reader), std::move(track)) {}
MediaReaderVideoOutput::~MediaReaderVideoOutput() = default;

// Returns the next picture as a packed BGRA frame in a pooled buffer, timed from the clip origin.
// Frames that end at or before readFrom are skipped, and a frame without a duration counts as 1
// tick long: with readFrom 100, a frame at pts 99 is skipped and one at 100 is kept.
std::optional<VideoFrame> MediaReaderVideoOutput::copyNextFrame() {
    if (!converter_) converter_ = std::make_unique<Converter>();
    for (;;) {
        const auto* frame = static_cast<const AVFrame*>(nextDecodedFrame());
        if (!frame) return std::nullopt;
        const Decoder& d = *decoder_;
        const AVStream* st = d.format->streams[d.stream];
        int64_t pts = frame->best_effort_timestamp;
        // A frame without a timestamp is placed at the clip origin, so its time is zero.
        if (pts == AV_NOPTS_VALUE) pts = d.startPts;
        if (d.readFrom != AV_NOPTS_VALUE) {
            const int64_t duration = frame->pkt_duration > 0 ? frame->pkt_duration : 1;
            if (pts + duration <= d.readFrom) continue;  // ends before the start
        }
        const int w = frame->width, h = frame->height;
        // Checked on each frame rather than only when the decoder opens.
        if (w <= 0 || h <= 0 || int64_t(w) * h > kMaxDecodedPixels) {
            failed(mediaError(MediaErrorTooLarge, "The picture is too large."));
            return std::nullopt;
        }
        auto src = AVPixelFormat(frame->format);
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src);
        if (!desc) {
            failed(mediaError(MediaErrorDecodeFailed, "Unknown pixel format."));
            return std::nullopt;
        }
        VideoFrame out;
        out.width = w;
        out.height = h;
        // convertIntoPacked hands the callback the bytes, their length and a stride, and the
        // callback wraps them as a BGRA frame for the scaler to write into.
        out.bgra = takeFrameBuffer(paddedPackedLayout(w, h).size);
        const bool converted = convertIntoPacked(out.bgra, w, h, [&](uint8_t* bytes, size_t length, int stride) {
            FramePtr target = FrameScaler::wrapPacked(bytes, length, w, h, stride, AV_PIX_FMT_BGRA);
            return target && converter_->scaler.convert(frame, target.get());
        });
        if (!converted) {
            failed(mediaError(MediaErrorDecodeFailed, "The picture could not be converted."));
            return std::nullopt;
        }
        // Palette pictures count as having alpha, as do formats whose descriptor flags an alpha
        // plane.
        const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) || src == AV_PIX_FMT_PAL8;
        finishAlpha(out.bgra.data(), size_t(w) * size_t(h), alpha);
        // Time relative to the clip origin, in the stream's time base.
        out.time = streamTime(pts - d.startPts, st->time_base);
        return out;
    }
}

// ---- Audio --------------------------------------------------------------------------------------------------

struct MediaReaderAudioOutput::Resampler {
    // Rebuilt whenever the input rate, sample format or channel layout changes.
    SwrContext* swr = nullptr;
    int inRate = 0;
    int inFormat = -1;
    // An owned copy, released in the destructor and before each replacement.
    AVChannelLayout inLayout{};
    // Set by the first frame; later times are counted from the samples emitted, not taken from
    // frame timestamps.
    bool haveTime = false;
    int64_t firstSample = 0;  // time of the first output sample, in 1/44100 s
    int64_t emitted = 0;      // samples handed out so far (trimmed ones included)
    int64_t skipUntil = 0;    // samples before this one (the reader's start) are cut away
    bool flushed = false;
    ~Resampler() {
        swr_free(&swr);
        av_channel_layout_uninit(&inLayout);
    }
};

MediaReaderAudioOutput::MediaReaderAudioOutput(std::shared_ptr<MediaReader> reader, MediaTrack track)
    : MediaReaderOutput(std::move(reader), std::move(track)) {}
MediaReaderAudioOutput::~MediaReaderAudioOutput() = default;

// Returns the next buffer of stereo floats, timed by counting output samples from the first
// frame's timestamp, with samples before skipUntil dropped. Once the decoder runs out, the
// resampler is drained with no input a single time, and after that none is returned.
std::optional<AudioBuffer> MediaReaderAudioOutput::copyNextBuffer() {
    if (!resampler_) {
        resampler_ = std::make_unique<Resampler>();
        const MediaTime start = reader_->startTime();
        if (start.isValid() && start.value > 0)
            resampler_->skipUntil = av_rescale(start.value, kMediaAudioSampleRate, start.timescale);
    }
    Resampler& rs = *resampler_;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    for (;;) {
        // After the drain has begun, no more frames are requested.
        const AVFrame* frame = rs.flushed ? nullptr : static_cast<const AVFrame*>(nextDecodedFrame());
        // A null frame with no resampler means the track gave no sound at all; after a cancel or a
        // failure, reading ends without draining.
        if (!frame && (rs.flushed || !rs.swr || reader_->status() == MediaReader::Status::Cancelled ||
                       reader_->status() == MediaReader::Status::Failed))
            return std::nullopt;
        if (frame) {
            AVChannelLayout layout{};
            // A frame without channel information is treated as mono.
            if (frame->ch_layout.nb_channels > 0)
                av_channel_layout_copy(&layout, &frame->ch_layout);
            else
                av_channel_layout_default(&layout, 1);
            // An unspecified order is replaced by the default layout for the same channel count,
            // so the resampler gets a named layout.
            if (layout.order == AV_CHANNEL_ORDER_UNSPEC) {
                const int channels = layout.nb_channels;
                av_channel_layout_uninit(&layout);
                av_channel_layout_default(&layout, channels);
            }
            const bool changed = !rs.swr || rs.inRate != frame->sample_rate || rs.inFormat != frame->format ||
                                 av_channel_layout_compare(&rs.inLayout, &layout) != 0;
            if (changed) {
                swr_free(&rs.swr);
                // A non-positive input rate is refused before any allocation.
                if (frame->sample_rate <= 0 ||
                    swr_alloc_set_opts2(&rs.swr, &stereo, AV_SAMPLE_FMT_FLT, kMediaAudioSampleRate, &layout,
                                        AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
                    swr_init(rs.swr) < 0) {
                    av_channel_layout_uninit(&layout);
                    failed(mediaError(MediaErrorDecodeFailed, "The sound cannot be converted."));
                    return std::nullopt;
                }
                rs.inRate = frame->sample_rate;
                rs.inFormat = frame->format;
                av_channel_layout_uninit(&rs.inLayout);
                av_channel_layout_copy(&rs.inLayout, &layout);
            }
            av_channel_layout_uninit(&layout);
            if (!rs.haveTime) {
                const Decoder& d = *decoder_;
                const AVStream* st = d.format->streams[d.stream];
                int64_t pts = frame->best_effort_timestamp;
                if (pts == AV_NOPTS_VALUE) pts = d.startPts;
                // Example: pts 90000 in a 1/90000 time base with origin 0 gives firstSample 44100.
                rs.firstSample = av_rescale_q(pts - d.startPts, st->time_base, AVRational{1, kMediaAudioSampleRate});
                rs.emitted = 0;
                rs.haveTime = true;
            }
        } else {
            rs.flushed = true;  // drain what the resampler still holds
        }
        const int inCount = frame ? frame->nb_samples : 0;
        // An upper bound on the output for this input plus what the resampler still holds. When it
        // is zero, the next frame is tried, or reading ends if this was the drain.
        const int capacity = swr_get_out_samples(rs.swr, inCount);
        if (capacity <= 0) {
            if (!frame) return std::nullopt;
            continue;
        }
        AudioBuffer out;
        out.samples.resize(size_t(capacity) * kMediaAudioChannels);
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.samples.data())};
        // A null input drains the resampler.
        const int got = swr_convert(rs.swr, dst, capacity,
                                    frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, inCount);
        if (got < 0) {
            failed(mediaError(MediaErrorDecodeFailed, "The sound cannot be converted.", got));
            return std::nullopt;
        }
        // first is this buffer's first sample. emitted grows by every converted sample, trimmed
        // ones too, so that buffer times stay continuous.
        int64_t first = rs.firstSample + rs.emitted;
        rs.emitted += got;
        // The number of leading samples to drop, clamped to 0..got. Example: with skipUntil 66150,
        // first 65000 and got 2048, keepFrom is 1150, so the buffer starts at sample 66150.
        int64_t keepFrom = std::max<int64_t>(0, std::min<int64_t>(got, rs.skipUntil - first));
        // The whole buffer lies before the start: try the next frame, or end if this was the
        // drain.
        if (keepFrom >= got) {
            if (!frame) return std::nullopt;
            continue;
        }
        out.samples.resize(size_t(got) * kMediaAudioChannels);
        if (keepFrom > 0) {
            // Samples are interleaved, kMediaAudioChannels floats to a sample frame, so the cut is
            // keepFrom times that.
            out.samples.erase(out.samples.begin(), out.samples.begin() + ptrdiff_t(keepFrom) * kMediaAudioChannels);
            first += keepFrom;
        }
        out.time = MediaTime::make(first, kMediaAudioSampleRate);
        return out;
    }
}

// ---- Reader -------------------------------------------------------------------------------------------------

Expected<std::shared_ptr<MediaReader>> MediaReader::create(const std::shared_ptr<MediaAsset>& asset) {
    if (!asset) return mediaError(MediaErrorCannotOpen, "No media asset.");
    // The asset must load; otherwise its own error is returned when it has one.
    if (asset->load() != MediaAsset::Status::Loaded)
        return asset->error().value_or(mediaError(MediaErrorCannotOpen, "The file could not be opened."));
    // Built with new because the constructor is private, which make_shared cannot reach.
    return std::shared_ptr<MediaReader>(new MediaReader(asset));
}

MediaReader::~MediaReader() = default;

std::shared_ptr<MediaReaderVideoOutput> MediaReader::addVideoOutput(const MediaTrack& track) {
    // Null for a track of another kind or once the status has left Unknown. The output holds the
    // reader strongly while the reader keeps only a weak reference, so the two form no cycle.
    if (track.mediaType != MediaType::Video || status_ != Status::Unknown) return nullptr;
    std::shared_ptr<MediaReaderVideoOutput> output(new MediaReaderVideoOutput(shared_from_this(), track));
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(output);
    return output;
}

std::shared_ptr<MediaReaderAudioOutput> MediaReader::addAudioOutput(const MediaTrack& track) {
    if (track.mediaType != MediaType::Audio || status_ != Status::Unknown) return nullptr;
    std::shared_ptr<MediaReaderAudioOutput> output(new MediaReaderAudioOutput(shared_from_this(), track));
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(output);
    return output;
}

// Opens the outputs that are still alive, in the order they were added. Status becomes Reading
// first so that an output's failure can move it to Failed through outputFailed; the loop stops at
// the first output that cannot open. With no outputs, reading is Completed at once.
bool MediaReader::startReading() {
    if (status_ != Status::Unknown) return false;
    // Strong references are taken under the lock, and the opening happens outside it, because
    // open() may call outputFailed, which locks the same mutex.
    std::vector<std::shared_ptr<MediaReaderOutput>> outputs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& weak : outputs_)
            if (auto output = weak.lock()) outputs.push_back(output);
    }
    status_ = Status::Reading;
    for (auto& output : outputs) {
        // Video decodes on several threads; sound is cheap.
        const int threads = output->track().mediaType == MediaType::Video ? 0 : 1;
        if (!output->open(threads)) return false;
    }
    if (outputs.empty()) status_ = Status::Completed;
    // A cancel or failure that happened during opening makes this false.
    return status_ == Status::Reading || status_ == Status::Completed;
}

// Only Reading or Unknown become Cancelled; Completed and Failed stay as they are.
void MediaReader::cancelReading() {
    Status expected = Status::Reading;
    if (!status_.compare_exchange_strong(expected, Status::Cancelled)) {
        expected = Status::Unknown;
        status_.compare_exchange_strong(expected, Status::Cancelled);
    }
}

std::optional<Error> MediaReader::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Completed once the finished outputs reach the number still alive; released outputs no longer
// count. Example: with three added and one released, the second to finish completes the reading.
// Only Reading can become Completed, so a failure or a cancel stays.
void MediaReader::outputFinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t live = 0;
    for (auto& weak : outputs_) live += weak.expired() ? 0 : 1;
    ++finishedOutputs_;
    Status expected = Status::Reading;
    if (finishedOutputs_ >= live) status_.compare_exchange_strong(expected, Status::Completed);
}

// Keeps the first error only and moves Reading or Unknown to Failed.
void MediaReader::outputFailed(const Error& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
    Status expected = Status::Reading;
    if (!status_.compare_exchange_strong(expected, Status::Failed)) {
        expected = Status::Unknown;
        status_.compare_exchange_strong(expected, Status::Failed);
    }
}

}  // namespace fm
