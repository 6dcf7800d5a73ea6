/*
 * MediaAsset reads a file once, through openMediaFile, into one MediaTrack per stream, and stores
 * the duration, the tracks or the error under one mutex. load keeps its result, and every accessor
 * calls load first, so the file is read at most once. Background loading runs load on a global
 * queue while holding the asset. MediaImageGenerator opens the file again for each picture. It
 * decodes the first video stream that is not cover art, starting from a seek point, and keeps the
 * last frame that starts at or before the time asked for.
 */
#include "platform/media/MediaAsset.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"
#include "platform/media/MediaFFmpeg.h"

namespace fm {

using namespace media_detail;

namespace {

// The four bytes are taken low byte first. Any byte outside printable ASCII rejects the whole tag.
std::string printableTag(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        if (c < 0x20 || c > 0x7E) return {};
        s.push_back(c);
    }
    return s;
}

// The four-character code of a track's format, as the desktop's media framework names it.
std::string codecCode(const AVCodecParameters* par) {
    // Codecs with a known code are named directly, and every PCM variant is "lpcm"; any other
    // codec uses the container's own tag.
    switch (par->codec_id) {
    case AV_CODEC_ID_H264: return "avc1";
    case AV_CODEC_ID_HEVC: return "hvc1";
    case AV_CODEC_ID_AAC: return "aac ";
    case AV_CODEC_ID_MP3: return ".mp3";
    case AV_CODEC_ID_MP2: return ".mp2";
    case AV_CODEC_ID_AC3: return "ac-3";
    case AV_CODEC_ID_EAC3: return "ec-3";
    case AV_CODEC_ID_MPEG4: return "mp4v";
    case AV_CODEC_ID_MJPEG: return "jpeg";
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8: return "lpcm";
    default: return printableTag(par->codec_tag);
    }
}

// Cover art is stored as a video stream with this flag, and it is never treated as a video track.
bool isAttachedPicture(const AVStream* st) { return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

// A pixel format that FFmpeg does not describe counts as having no alpha.
bool pixelFormatHasAlpha(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(format));
    return desc && (desc->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// Bits per second of the streams whose container gives no rate, from the sizes of their packets over their
// durations (the whole file is read once).
void measureDataRates(AVFormatContext* fmt, std::vector<MediaTrack>& tracks, const MediaTime& fileDuration) {
    // Bytes are counted per stream index; a track's index is its trackID minus 1.
    std::vector<int64_t> bytes(fmt->nb_streams, 0);
    bool missing = false;
    // Reading the whole file is skipped when every video and audio track already has a rate.
    for (const auto& t : tracks) missing = missing || (t.mediaType != MediaType::Other && t.estimatedDataRate <= 0);
    if (!missing) return;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return;
    // Packets whose stream index is outside the stream list are not counted.
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index >= 0 && unsigned(pkt->stream_index) < fmt->nb_streams)
            bytes[size_t(pkt->stream_index)] += pkt->size;
        av_packet_unref(pkt.get());
    }
    for (auto& t : tracks) {
        if (t.mediaType == MediaType::Other || t.estimatedDataRate > 0) continue;
        // The track's own duration is used when it is positive, else the file's. For example,
        // 3,000,000 bytes over 60 s give 3,000,000 × 8 / 60 = 400,000 bits per second. With no
        // positive duration the rate stays 0.
        const double seconds = t.duration.isValid() && t.duration.seconds() > 0 ? t.duration.seconds()
                                                                                : fileDuration.seconds();
        if (seconds > 0) t.estimatedDataRate = double(bytes[size_t(t.trackID - 1)]) * 8.0 / seconds;
    }
}

// The result is -1 when the file has only audio or cover art.
int firstVideoStream(const AVFormatContext* fmt) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !isAttachedPicture(st)) return int(i);
    }
    return -1;
}

}  // namespace

std::shared_ptr<MediaAsset> MediaAsset::assetWithPath(std::string path) {
    // The constructor is private, and assets are always made as shared_ptr because
    // loadValuesAsynchronously needs shared_from_this.
    return std::shared_ptr<MediaAsset>(new MediaAsset(std::move(path)));
}

MediaAsset::~MediaAsset() = default;

MediaAsset::Status MediaAsset::load() {
    // The lock is held for the whole load, so a second caller waits and then finds Loaded or
    // Failed.
    std::lock_guard<std::mutex> lock(mutex_);
    Status s = status_.load();
    if (s == Status::Loaded || s == Status::Failed) return s;
    status_ = Status::Loading;
    // An exception while the file is read (memory that could not be had) fails the asset as a file that cannot be
    // read does.
    if (const auto failure = runJob("reading a media file's tracks", [&] { s = readTracks(); })) {
        error_ = mediaError(MediaErrorCannotOpen, "The media file could not be read.",
                            failure->outOfMemory ? AVERROR(ENOMEM) : 0);
        error_->failureReason = failure->reason("read it");
        status_ = s = Status::Failed;
    }
    return s;
}

MediaAsset::Status MediaAsset::readTracks() {
    // An open failure keeps the opener's own error (missing file, unsupported format and the
    // like).
    auto opened = openMediaFile(path_);
    if (!opened) {
        error_ = opened.error();
        status_ = Status::Failed;
        return Status::Failed;
    }
    AVFormatContext* fmt = opened->get();
    std::vector<MediaTrack> tracks;
    MediaTime longest = MediaTime::zero();
    // Times count from the clip's origin; the clip ends where its last video or audio stream does.
    const ClipOrigin origin = clipOrigin(fmt);
    int64_t end = AV_NOPTS_VALUE;  // microseconds from the origin
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        MediaTrack t;
        // Track IDs are the stream index plus 1, which measureDataRates relies on.
        t.trackID = int(i) + 1;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && !isAttachedPicture(st)) {
            t.mediaType = MediaType::Video;
            t.naturalSize = CGSizeMake(par->width, par->height);
            t.preferredTransform = displayTransformOfStream(st);
            // The average frame rate is preferred; the stream's base rate is used when no average
            // is known, and 0 when neither is valid.
            AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
            t.nominalFrameRate = fr.num > 0 && fr.den > 0 ? av_q2d(fr) : 0;
            t.hasAlpha = pixelFormatHasAlpha(par->format);
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            t.mediaType = MediaType::Audio;
        }
        t.codec = codecCode(par);
        // A stream's start is moved onto the clip's time line and clamped at 0; a stream with no
        // start time sits at 0. For example, with the origin at 1.0 s and a stream starting at 1.5
        // s in 1/1000 units: 1500 − 1000 = 500, so the track starts at 0.5 s.
        const int64_t start = st->start_time == AV_NOPTS_VALUE
                                  ? 0
                                  : std::max<int64_t>(0, st->start_time - origin.in(st->time_base));
        t.start = streamTime(start, st->time_base);
        t.duration = streamTime(st->duration, st->time_base);
        // The clip's end is the latest start plus duration of any video or audio stream, in
        // microseconds. A start of 500 and a duration of 10000 in 1/1000 units give 10,500,000.
        if (t.mediaType != MediaType::Other && st->duration != AV_NOPTS_VALUE && st->duration > 0)
            end = std::max(end == AV_NOPTS_VALUE ? 0 : end,
                           av_rescale_q(start + st->duration, st->time_base, AV_TIME_BASE_Q));
        if (par->bit_rate > 0) t.estimatedDataRate = double(par->bit_rate);
        if (t.duration.isValid() && t.duration.seconds() > longest.seconds()) longest = t.duration;
        tracks.push_back(std::move(t));
    }
    // The fallbacks come in order: the streams' latest end, then the container's duration, then
    // the longest track duration found (zero when none).
    if (end != AV_NOPTS_VALUE)
        duration_ = MediaTime::make(end, AV_TIME_BASE);
    else
        duration_ = fmt->duration != AV_NOPTS_VALUE && fmt->duration >= 0 ? MediaTime::make(fmt->duration, AV_TIME_BASE)
                                                                          : longest;
    // This comes after duration_ is set, because it is the fallback length for tracks without one.
    measureDataRates(fmt, tracks, duration_);
    // The tracks are stored before the status turns Loaded, and status() reads the status without
    // the lock.
    tracks_ = std::move(tracks);
    status_ = Status::Loaded;
    return Status::Loaded;
}

void MediaAsset::loadValuesAsynchronously(std::function<void()> completion) {
    auto self = shared_from_this();
    // Capturing `self` keeps the asset alive until the completion has returned.
    globalQueue(QueuePriority::Default).async([self, completion = std::move(completion)] {
        self->load();
        if (completion) completion();
    });
}

std::optional<Error> MediaAsset::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// For a file that failed to load, duration_ was never set and stays invalid.
MediaTime MediaAsset::duration() {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    return duration_;
}

std::vector<MediaTrack> MediaAsset::tracks() {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    return tracks_;
}

std::vector<MediaTrack> MediaAsset::tracksWithMediaType(MediaType type) {
    std::vector<MediaTrack> out;
    for (auto& t : tracks())
        if (t.mediaType == type) out.push_back(t);
    return out;
}

Expected<Bitmap> MediaImageGenerator::copyCGImageAtTime(MediaTime time, MediaTime* actualTime) {
    if (!asset_) return mediaError(MediaErrorCannotOpen, "No media asset.");
    // Each call opens its own format context and decoder, independent of the asset's cached
    // tracks, so the asset need not be loaded.
    auto opened = openMediaFile(asset_->path());
    if (!opened) return opened.error();
    AVFormatContext* fmt = opened->get();
    int vi = firstVideoStream(fmt);
    if (vi < 0) return mediaError(MediaErrorNoVideoTrack, "The file has no video track.");
    AVStream* st = fmt->streams[vi];
    auto dec = openDecoder(st);
    if (!dec) return dec.error();
    AVCodecContext* ctx = dec->get();

    AVRational tb = st->time_base;
    // Requested times count from the clip's origin, converted into this stream's time base.
    const int64_t startPts = clipOrigin(fmt).in(st->time_base);
    int64_t target = startPts;
    if (time.isValid() && time.value > 0)
        target += av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, tb, AV_ROUND_DOWN);
    // A backward seek lands on a keyframe at or before the target, and flushing drops decoder
    // state from before the seek. If the seek fails, decoding just continues from the start.
    if (target > startPts) {
        if (av_seek_frame(fmt, vi, target, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(ctx);
    }

    FramePtr frame(av_frame_alloc()), chosen(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!frame || !chosen || !pkt) return mediaError(MediaErrorDecodeFailed, "Out of memory.");
    bool haveChosen = false, done = false;
    int64_t chosenPts = startPts;

    // drain takes every frame the decoder has ready and keeps in `chosen` the latest one not after
    // the target; it sets `done` once a frame lies beyond the target.
    auto drain = [&]() -> int {
        for (;;) {
            int r = avcodec_receive_frame(ctx, frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
            if (r < 0) return r;
            int64_t pts = frame->best_effort_timestamp;
            // A frame without a timestamp is placed one tick after the chosen frame, or at the
            // origin when none is chosen yet.
            if (pts == AV_NOPTS_VALUE) pts = haveChosen ? chosenPts + 1 : startPts;
            // Example with target 100: frames at 90 and 95 are taken in turn, and one at 105 ends
            // the search with 95 kept. If the first frame is at 105, it is kept because nothing
            // precedes it.
            if (pts <= target || !haveChosen) {
                av_frame_unref(chosen.get());
                av_frame_move_ref(chosen.get(), frame.get());
                haveChosen = true;
                chosenPts = pts;
                if (pts > target) done = true;  // the time precedes every frame: the first one
            } else {
                av_frame_unref(frame.get());
                done = true;
            }
            if (done) return 0;
        }
    };

    int readErr = 0;
    while (!done) {
        // End of file or a read error ends the loop; the code is kept for the error that follows
        // if no frame was found.
        int r = av_read_frame(fmt, pkt.get());
        if (r < 0) {
            readErr = r;
            break;
        }
        if (pkt->stream_index == vi) {
            r = avcodec_send_packet(ctx, pkt.get());
            // Invalid data in one packet and a full decoder do not end the search; any other send
            // error does.
            if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
                av_packet_unref(pkt.get());
                return mediaError(MediaErrorDecodeFailed, "The video could not be decoded.", r);
            }
            r = drain();
            if (r < 0 && r != AVERROR_INVALIDDATA) {
                av_packet_unref(pkt.get());
                return mediaError(MediaErrorDecodeFailed, "The video could not be decoded.", r);
            }
        }
        av_packet_unref(pkt.get());
    }
    // At end of file the decoder is flushed so its buffered frames can still be chosen; the last
    // one not after the target wins.
    if (!done) {
        avcodec_send_packet(ctx, nullptr);  // flush the frames the decoder still holds
        drain();
    }
    if (!haveChosen)
        return mediaError(MediaErrorNoImageAtTime, "No picture could be made at the requested time.", readErr);

    auto px = frameToRGBA(chosen.get());
    if (!px) return px.error();
    RGBAPixels pixels = std::move(*px);
    if (appliesPreferredTrackTransform) pixels = applyTransform(pixels, displayTransformOfStream(st));
    // The reported time is the chosen frame's start measured from the clip's origin, so it is
    // comparable to `time`.
    if (actualTime) *actualTime = streamTime(chosenPts - startPts, tb);
    return toBitmap(std::move(pixels));
}

}  // namespace fm
