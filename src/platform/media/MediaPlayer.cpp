/*
 * Plays one media item by decoding it on a background thread into a shared State. Main-thread
 * calls write requests (the item, a seek, the rate, whether to prepare the start) under the mutex
 * and wake the thread. The decode loop opens the item, performs seeks and keeps a queue of BGRA
 * pictures and resampled stereo sound in the mixer's source. The clock is an anchor position plus
 * elapsed process-clock time times the rate; the video output drops pictures the clock has passed
 * and hands out the front one. Generation counters let either side discard work that a newer item,
 * seek or end check has superseded.
 */
#include "platform/media/MediaPlayer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"
#include "platform/media/AudioMixer.h"
#include "platform/media/MediaFFmpeg.h"

namespace fm {

using namespace media_detail;

namespace {
constexpr size_t kFramesAhead = 4;      // decoded pictures kept ahead of the clock
constexpr size_t kFramesForAudio = 32;  // more are decoded only while the sound runs short
// Counted in stereo frames (sample pairs), half a second at the mixer's rate; compared with the
// source's available() and with a decoded vector's size() / 2.
constexpr size_t kAudioAhead = kMixerSampleRate / 2;
// Times equal up to rounding count as reached, so a picture stamped exactly at the target or the
// clock is not treated as later.
constexpr double kTimeEpsilon = 1e-6;

// Deleters for the unique_ptrs in Decoder, so the scaler and resampler are freed with the decoder
// that owns them.
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
    // swr_free takes the pointer's address and nulls it, so it is given the parameter's local
    // copy.
    void operator()(SwrContext* s) const { swr_free(&s); }
};
}  // namespace

// Held through a shared_ptr by the player and by the decode thread. Fields are read and written
// under `mutex` except those marked main thread only; `wake` is notified whenever a request
// changes what the thread should do.
struct MediaPlayer::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;

    // Requests from the main thread.
    std::shared_ptr<MediaAsset> asset;
    // Bumped by each replaceCurrentItem. The decode thread compares it with the generation it
    // opened, to notice a new item, and with the one captured before a decode step, to drop that
    // step's results.
    uint64_t itemGeneration = 0;
    // Set once by the constructor; replaceCurrentItem then fails every item itself and reports it,
    // as no thread will.
    bool undecodable = false;  // no thread to decode on
    bool seekRequested = false;
    double seekTarget = 0;
    // Bumped by each seek and each item replacement. A seek's decoded results and its completion
    // are kept only while it is unchanged.
    uint64_t seekGeneration = 0;
    // The clock, for dropping pictures the position has passed.
    float rate = 0;
    // The clock reads anchorTime item seconds at process time anchorClock; seeks, rate changes,
    // replacements and the end re-anchor it.
    double anchorTime = 0, anchorClock = 0;

    // Results.
    MediaPlayer::ItemStatus status = MediaPlayer::ItemStatus::None;
    // 0 while unknown; nowLocked and seekToTime clamp to it only when it is positive.
    double duration = 0;
    CGAffineTransform transform = CGAffineTransformIdentity;
    CGSize size{};
    bool hasVideo = false, hasAudio = false;
    // Presentation times ascend; the front is the picture shown at the clock.
    std::deque<PixelBufferPtr> frames;
    // Compared by pointer identity with the front of `frames` to tell whether the shown picture
    // changed.
    PixelBufferPtr lastHanded;
    // Last serial given to a picture; the decode thread copies it, increments it once per picture
    // and writes it back with its results.
    int64_t serial = 0;
    // Made once and kept across items: replacing the item clears it and adds it to or removes it
    // from the mixer.
    std::shared_ptr<AudioSource> audio = std::make_shared<AudioSource>();
    // The item's start decoded ahead once its end was (`preparesStart`): a seek to 0 takes it at once. The decoder
    // then stands after it (`startTaken` tells the decode thread to go on from there).
    bool preparesStart = false;
    bool startReady = false, startTaken = false;
    std::deque<PixelBufferPtr> startFrames;
    std::vector<float> startSound;
    // The decode thread has nothing to do for the present clock (written under the mutex by both threads).
    bool caughtUp = false;

    // Main thread only.
    std::function<void(bool)> pendingCompletion;
    // The seekGeneration the pending completion belongs to; the decode thread runs the completion
    // only if they still match.
    uint64_t pendingCompletionGeneration = 0;
    std::function<void()> statusHandler, endHandler;
    // Each scheduled end check carries the value it bumped this to; one that finds a different
    // value does nothing, which is how replacement and the destructor cancel them.
    uint64_t endCheckGeneration = 0;
    // As set, unclamped; the sound gets the clamped value.
    float volume = 1;

    std::thread thread;

    // Example: anchorTime 2, rate 1.5, 4 s elapsed gives 2 + 6 = 8, returned as 5 for a 5 s item.
    // At rate 0 it is anchorTime.
    double nowLocked() const {
        double t = anchorTime + (rate > 0 ? (clock().now() - anchorClock) * rate : 0.0);
        return duration > 0 ? std::min(t, duration) : t;
    }
    // Drops the front while the next picture is due, so one always remains. Example: pictures at
    // 1.00, 1.04, 1.08 and t = 1.05 drop 1.00 and keep 1.04 at the front. Dropping clears caughtUp
    // since the queue now has room for more.
    void dropPassedLocked(double t) {
        while (frames.size() >= 2 && frames[1]->presentationTime <= t + kTimeEpsilon) {
            frames.pop_front();
            caughtUp = false;
        }
    }
    // Drops the prepared start, its pictures and sound, and any pending hand-over to the decode
    // thread.
    void forgetStartLocked() {
        startReady = startTaken = false;
        startFrames.clear();
        startSound.clear();
    }
};

namespace {

// The decode thread's view of one opened item.
struct Decoder {
    FormatPtr fmt;
    CodecPtr video, audio;
    // -1 when the file has no such stream or its decoder or resampler could not be made.
    int videoIndex = -1, audioIndex = -1;
    // Subtracted in seconds() and added back when seeking, so item time 0 is the clip's start.
    double origin = 0;  // seconds: the clip's times count from it
    std::unique_ptr<SwsContext, SwsFree> sws;
    std::unique_ptr<SwrContext, SwrFree> swr;
    // One packet and one frame reused for the whole item; each is unreferenced after use.
    PacketPtr packet{av_packet_alloc()};
    FramePtr frame{av_frame_alloc()};
    // Set when reading fails and cleared by every seek; while set, needsMore asks only for the
    // start pass.
    bool eof = false;
    // The start pass: tried since the last seek (it is made once a pass), and whether it reached the end too (a
    // file of a few pictures).
    bool startTried = false, startEof = false;

    // Prefers the best-effort timestamp, falls back to pts, and gives 0 when neither is set.
    // Example: pts 5040 in a 1/1000 time base with origin 0.04 gives 5.04 - 0.04 = 5.0.
    double seconds(const AVFrame* f, int index) const {
        int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        if (pts == AV_NOPTS_VALUE) return 0;
        return double(pts) * av_q2d(fmt->streams[index]->time_base) - origin;
    }
};

// A video decoder for playback: like the media layer's (the same picture limit), but decoding on several threads
// so that large pictures keep up with real time.
Expected<CodecPtr> openVideoDecoderForPlayback(const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    // The product is taken in 64 bits so that a large width times height cannot overflow int
    // before the comparison.
    if (int64_t(par->width) * int64_t(par->height) > kMaxDecodedPixels)
        return mediaError(MediaErrorTooLarge, "The picture is too large.");
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CodecPtr ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0)
        return mediaError(MediaErrorDecodeFailed, "The data could not be decoded.");
    ctx->pkt_timebase = stream->time_base;
    ctx->max_pixels = kMaxDecodedPixels;
    // Between 1 and 4 decoding threads, as many as the processors allow.
    ctx->thread_count = std::clamp(activeProcessorCount(), 1, 4);
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
        return mediaError(MediaErrorDecodeFailed, "The data could not be decoded.", r);
    return ctx;
}

// Converts a decoded frame at its own size into a new BGRA buffer; gives nullptr for an empty
// frame, a scaler that cannot be made, or a conversion that fails. sws_getCachedContext returns
// the old context when the parameters match and otherwise frees it and makes a new one, which is
// why ownership is released into the call and taken back.
PixelBufferPtr toPixelBuffer(Decoder& d, const AVFrame* f, double time, int64_t serial) {
    if (f->width <= 0 || f->height <= 0) return nullptr;
    d.sws.reset(sws_getCachedContext(d.sws.release(), f->width, f->height, AVPixelFormat(f->format), f->width,
                                     f->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
    if (!d.sws) return nullptr;
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = f->width;
    buffer->height = f->height;
    buffer->presentationTime = time;
    buffer->serial = serial;
    const bool converted = convertIntoPacked(
        buffer->bytes, f->width, f->height, [&](uint8_t* bytes, size_t, int stride) {
            uint8_t* dst[4] = {bytes, nullptr, nullptr, nullptr};
            const int dstStride[4] = {stride, 0, 0, 0};
            // Succeeds only when sws_scale wrote every row of the picture.
            return sws_scale(d.sws.get(), f->data, f->linesize, 0, f->height, dst, dstStride) == f->height;
        });
    return converted ? buffer : nullptr;
}

}  // namespace

// The decode thread: opens items, performs seeks and keeps a few pictures and half a second of sound ahead.
namespace {

void scheduleEndCheck(const std::shared_ptr<MediaPlayer::State>& st);

// Runs the status handler on the main queue (and starts watching for the end).
void reportStatus(const std::shared_ptr<MediaPlayer::State>& st) {
    // The queued block holds only a weak reference, so it does nothing once the player is gone.
    std::weak_ptr<MediaPlayer::State> weak = st;
    mainQueue().async([weak] {
        auto s = weak.lock();
        if (!s) return;
        // A status change restarts the end check: the duration and ReadyToPlay status it needs are
        // known only now.
        scheduleEndCheck(s);
        if (s->statusHandler) {
            auto handler = s->statusHandler;  // may replace itself
            handler();
        }
    });
}

// Holds the mutex except while opening a file or decoding. Each pass does one thing, in this
// order: quit, open a newly set item, then a seek, the start pass or one more packet; with nothing
// to do it waits. Results are written back under the lock only if no newer item or seek arrived
// meanwhile.
void decodeLoop(std::shared_ptr<MediaPlayer::State> st) {
    std::unique_ptr<Decoder> d;
    // Matches the initial itemGeneration of 0, so nothing is opened until replaceCurrentItem bumps
    // it.
    uint64_t openedGeneration = 0;
    std::unique_lock<std::mutex> lock(st->mutex);
    for (;;) {
        if (d && st->startTaken) {
            // A seek to 0 took the start made ahead: decoding goes on after it.
            st->startTaken = false;
            // If the start pass itself reached the end of the file (a clip of a few pictures),
            // decoding after it has nothing more to read.
            d->eof = d->startEof;
            d->startTried = d->startEof = false;
        }
        // Once the item's end is decoded, its start is made ahead when asked for (once a pass).
        const auto startWanted = [&] { return d && d->eof && st->preparesStart && !st->startReady && !d->startTried; };
        // Example: video with 4 pictures queued needs no more; audio alone (the queue stays empty)
        // needs more while sound is under half a second; video with sound keeps decoding, up to 32
        // queued pictures, while the sound is short.
        const auto needsMore = [&] {
            if (!d) return false;
            if (d->eof) return startWanted();
            const size_t ahead = st->frames.size();
            if (st->hasVideo && ahead < kFramesAhead) return true;
            return st->hasAudio && st->audio->available() < kAudioAhead && ahead < kFramesForAudio;
        };
        const auto hasWork = [&] {
            return st->quit || st->itemGeneration != openedGeneration || st->seekRequested || needsMore();
        };
        st->caughtUp = !hasWork();
        if (st->caughtUp) {
            // While playing, pictures the clock has passed are dropped so that decoding goes on.
            if (st->rate > 0 && d && !d->eof)
                st->wake.wait_for(lock, std::chrono::milliseconds(5));
            else
                st->wake.wait(lock);
            // Uses the clock at waking; once passed pictures are dropped the next pass finds room
            // and decodes.
            if (st->rate > 0) st->dropPassedLocked(st->nowLocked());
            continue;
        }
        // Quit is checked only once there is work; hasWork counts it, so a set quit always reaches
        // this break and ends decodeLoop normally.
        if (st->quit) break;

        if (st->itemGeneration != openedGeneration) {
            openedGeneration = st->itemGeneration;
            auto asset = st->asset;
            // The previous item's results are reset under the lock before it is released, so no
            // reader sees the old item's size or duration with the new item.
            st->frames.clear();
            st->audio->clear();
            st->hasVideo = st->hasAudio = false;
            st->duration = 0;
            st->transform = CGAffineTransformIdentity;
            st->size = {};
            d.reset();
            if (!asset) {
                st->status = MediaPlayer::ItemStatus::None;
                continue;
            }
            // The file is opened without the lock so main-thread calls are not held up by reading
            // it.
            lock.unlock();
            auto next = std::make_unique<Decoder>();
            bool ok = false;
            double duration = 0;
            if (auto fmt = openMediaFile(asset->path())) {
                next->fmt = std::move(*fmt);
                AVFormatContext* f = next->fmt.get();
                next->videoIndex = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
                next->audioIndex = av_find_best_stream(f, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
                // A stream whose decoder fails is dropped, and the item still plays with the other
                // one.
                if (next->videoIndex >= 0) {
                    if (auto c = openVideoDecoderForPlayback(f->streams[next->videoIndex]))
                        next->video = std::move(*c);
                    else
                        next->videoIndex = -1;
                }
                if (next->audioIndex >= 0) {
                    if (auto c = openDecoder(f->streams[next->audioIndex]))
                        next->audio = std::move(*c);
                    else
                        next->audioIndex = -1;
                }
                // Sound is resampled to interleaved stereo float at the mixer's rate; if that
                // cannot be set up the item plays without sound.
                if (next->audio) {
                    SwrContext* swr = nullptr;
                    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
                    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, kMixerSampleRate, &next->audio->ch_layout,
                                            next->audio->sample_fmt, next->audio->sample_rate, 0, nullptr) == 0 &&
                        swr_init(swr) == 0)
                        next->swr.reset(swr);
                    else {
                        swr_free(&swr);
                        next->audio.reset();
                        next->audioIndex = -1;
                    }
                }
                // Unused streams are discarded so reading skips their packets.
                for (unsigned i = 0; i < f->nb_streams; ++i)
                    if (int(i) != next->videoIndex && int(i) != next->audioIndex)
                        f->streams[i]->discard = AVDISCARD_ALL;
                ok = next->video || next->audio;
                next->origin = clipOrigin(f).seconds();
                // The asset's duration is preferred; otherwise the container's, in AV_TIME_BASE
                // units (12500000 gives 12.5 s).
                duration = asset->duration().seconds();
                if (duration <= 0 && f->duration != AV_NOPTS_VALUE) duration = double(f->duration) / AV_TIME_BASE;
            }
            lock.lock();
            // The decoder just opened is destroyed when `next` goes out of scope, and the next
            // pass opens the newer item.
            if (st->itemGeneration != openedGeneration) continue;  // replaced meanwhile
            if (!ok) {
                st->status = MediaPlayer::ItemStatus::Failed;
                reportStatus(st);
            } else {
                d = std::move(next);
                st->duration = duration;
                st->hasVideo = d->video != nullptr;
                st->hasAudio = d->audio != nullptr;
                if (st->hasVideo) {
                    const AVStream* vs = d->fmt->streams[d->videoIndex];
                    st->transform = displayTransformOfStream(vs);
                    st->size = CGSize{double(vs->codecpar->width), double(vs->codecpar->height)};
                }
                st->status = MediaPlayer::ItemStatus::ReadyToPlay;
                reportStatus(st);
                // The first picture is found like any seek, at the position asked for so far.
                if (!st->seekRequested) {
                    // A seek asked before the file opened keeps its target.
                    st->seekRequested = true;
                    st->seekTarget = 0;
                }
            }
            continue;
        }

        // One seek, the item's start made ahead, or one more packet.
        const bool seeking = st->seekRequested;
        const bool starting = !seeking && startWanted();
        const double target = seeking ? st->seekTarget : 0.0;
        // Captured so that results are dropped if a newer seek or item arrives while decoding runs
        // unlocked.
        const uint64_t seekGeneration = st->seekGeneration;
        const uint64_t itemGeneration = st->itemGeneration;
        // Cleared now, so a seek asked during decoding sets it again and is taken on the next
        // pass.
        st->seekRequested = false;
        // With no opened decoder the request is consumed and nothing is decoded.
        if (!d) continue;
        lock.unlock();

        std::vector<PixelBufferPtr> produced;
        std::vector<float> sound;
        AVFrame* candidate = nullptr;  // seeking: the last picture starting at or before the target
        bool covered = false;
        bool aborted = false;
        int64_t serial = 0;
        {
            std::lock_guard<std::mutex> g(st->mutex);
            // Serials continue from the last picture produced, even across seeks.
            serial = st->serial;
        }
        const bool fromTarget = seeking || starting;  // decoding from a position, not on
        // Outside a seek every picture is kept. Seeking, pictures at or before the target only
        // replace `candidate`; the first one after it completes the seek. Example: pictures at
        // 0.00, 0.04, 0.08 with target 0.05 keep 0.04 as candidate, then 0.08 produces 0.04 and
        // 0.08.
        const auto takeVideoFrame = [&](AVFrame* f) {
            const double t = d->seconds(f, d->videoIndex);
            if (!fromTarget || covered) {
                if (auto b = toPixelBuffer(*d, f, t, ++serial)) produced.push_back(std::move(b));
                return;
            }
            // When the very first picture decoded already lies after the target, it becomes the
            // candidate and is shown itself.
            if (t <= target + kTimeEpsilon || !candidate) {
                if (!candidate) candidate = av_frame_alloc();
                av_frame_unref(candidate);
                av_frame_ref(candidate, f);
                if (t <= target + kTimeEpsilon) return;
                // The first picture comes after the target: it is the one shown.
                covered = true;
                if (auto b = toPixelBuffer(*d, candidate, d->seconds(candidate, d->videoIndex), ++serial))
                    produced.push_back(std::move(b));
                return;
            }
            covered = true;
            if (auto b = toPixelBuffer(*d, candidate, d->seconds(candidate, d->videoIndex), ++serial))
                produced.push_back(std::move(b));
            if (auto b = toPixelBuffer(*d, f, t, ++serial)) produced.push_back(std::move(b));
        };
        const auto takeAudioFrame = [&](AVFrame* f) {
            if (!d->swr) return;
            const double t = d->seconds(f, d->audioIndex);
            // An upper bound for this frame's output; swr_convert returns the count actually made,
            // which may include samples the resampler held back before.
            const int outCount = swr_get_out_samples(d->swr.get(), f->nb_samples);
            if (outCount <= 0) return;
            std::vector<float> out(size_t(outCount) * 2);
            uint8_t* outPtr[1] = {reinterpret_cast<uint8_t*>(out.data())};
            const int n = swr_convert(d->swr.get(), outPtr, outCount, const_cast<const uint8_t**>(f->extended_data),
                                      f->nb_samples);
            if (n <= 0) return;
            size_t skip = 0;
            // Sound before the target is cut off. Example: a frame starting at 1.0 with target
            // 1.25 skips 0.25 s worth of stereo frames, never more than were converted.
            if (fromTarget && t < target) skip = std::min<size_t>(size_t(n), size_t((target - t) * kMixerSampleRate));
            sound.insert(sound.end(), out.begin() + ptrdiff_t(skip * 2), out.begin() + ptrdiff_t(n) * 2);
        };
        const auto drain = [&](AVCodecContext* c, bool video) {
            // Takes every frame the decoder has ready after a packet, or after the null packet at
            // the end.
            while (avcodec_receive_frame(c, d->frame.get()) == 0) {
                if (video)
                    takeVideoFrame(d->frame.get());
                else
                    takeAudioFrame(d->frame.get());
                av_frame_unref(d->frame.get());
            }
        };

        if (fromTarget) {
            // Seeks on the video stream when there is one, else the audio stream; an opened item
            // has at least one of them.
            const int index = d->videoIndex >= 0 ? d->videoIndex : d->audioIndex;
            const AVStream* s = d->fmt->streams[index];
            // Example: target 2.5, origin 0.1 and a 1/90000 time base give floor(2.6 * 90000) =
            // 234000. Seeking backward lands at or before it, so decoding forward passes the
            // target.
            const auto ts = int64_t(std::floor((target + d->origin) / av_q2d(s->time_base)));
            av_seek_frame(d->fmt.get(), index, ts, AVSEEK_FLAG_BACKWARD);
            // Flushing drops frames buffered from before the seek.
            if (d->video) avcodec_flush_buffers(d->video.get());
            if (d->audio) avcodec_flush_buffers(d->audio.get());
            d->eof = false;
            d->startTried = d->startEof = false;
        }
        // The start made ahead: the pictures kept ahead, or half a second of sound without pictures.
        const auto startFilled = [&] {
            return d->video ? covered && produced.size() >= kFramesAhead : sound.size() / 2 >= kAudioAhead;
        };
        // A seek decodes until the target's picture is known, the start until it is filled; otherwise one packet.
        for (int rounds = 0;; ++rounds) {
            // Every eighth packet of a seek or start pass checks, under the lock, whether it was
            // superseded, so a long decode toward a far target can be abandoned.
            if (fromTarget && rounds % 8 == 7) {
                std::lock_guard<std::mutex> g(st->mutex);
                if (st->quit || st->seekRequested || st->itemGeneration != itemGeneration) {
                    aborted = true;
                    break;
                }
            }
            int r = av_read_frame(d->fmt.get(), d->packet.get());
            // Any read failure counts as the end: a null packet drains the frames each decoder
            // still holds.
            if (r < 0) {
                d->eof = true;
                if (d->video) {
                    avcodec_send_packet(d->video.get(), nullptr);
                    drain(d->video.get(), true);
                }
                if (d->audio) {
                    avcodec_send_packet(d->audio.get(), nullptr);
                    drain(d->audio.get(), false);
                }
                break;
            }
            const int si = d->packet->stream_index;
            if (si == d->videoIndex && d->video) {
                if (avcodec_send_packet(d->video.get(), d->packet.get()) == 0) drain(d->video.get(), true);
            } else if (si == d->audioIndex && d->audio) {
                if (avcodec_send_packet(d->audio.get(), d->packet.get()) == 0) drain(d->audio.get(), false);
            }
            av_packet_unref(d->packet.get());
            // The start pass reads until filled; a seek with video until the target's picture is
            // known (a seek without video after one packet); plain decoding reads one packet per
            // pass.
            if (starting ? startFilled() : !seeking || !d->video || covered) break;
        }
        // The file ended before any picture after the target: the last one at or before it is
        // shown, as when seeking past the last picture.
        if (fromTarget && !covered && candidate && !aborted) {
            if (auto b = toPixelBuffer(*d, candidate, d->seconds(candidate, d->videoIndex), ++serial))
                produced.push_back(std::move(b));
        }
        if (candidate) av_frame_free(&candidate);

        lock.lock();
        // Stale results are dropped; a newer seek does its own repositioning.
        if (aborted || st->itemGeneration != itemGeneration || st->seekGeneration != seekGeneration) continue;
        if (starting) {
            // The item's end stays where the clock is; the start waits for a seek to 0.
            d->startTried = true;
            // startEof remembers whether this pass reached the end, for when a seek to 0 takes the
            // start; eof is set again so the loop treats the item as ended meanwhile.
            d->startEof = d->eof;
            d->eof = true;
            // startTried stays set, so an empty pass is not repeated until the next seek.
            if (produced.empty() && sound.empty()) continue;
            st->serial = serial;
            st->startFrames.assign(std::make_move_iterator(produced.begin()), std::make_move_iterator(produced.end()));
            st->startSound = std::move(sound);
            st->startReady = true;
            continue;
        }
        st->serial = serial;
        // A seek replaces what was queued; plain decoding appends.
        if (seeking) {
            st->frames.clear();
            st->audio->clear();
        }
        for (auto& b : produced) st->frames.push_back(std::move(b));
        // Pushed as a count of stereo frames.
        if (!sound.empty()) st->audio->push(sound.data(), sound.size() / 2);
        if (seeking) {
            std::weak_ptr<MediaPlayer::State> weak = st;
            // The completion runs only if it is still the one this seek stored; a newer seek or
            // item has already answered it with false.
            mainQueue().async([weak, seekGeneration] {
                auto s = weak.lock();
                if (!s || !s->pendingCompletion || s->pendingCompletionGeneration != seekGeneration) return;
                auto completion = std::move(s->pendingCompletion);
                s->pendingCompletion = nullptr;
                completion(true);
            });
        }
    }
}

// Watches for the position reaching the item's end while playing: the player then pauses there.
void scheduleEndCheck(const std::shared_ptr<MediaPlayer::State>& st) {
    // Each call cancels earlier checks by taking a new generation. Nothing is scheduled while
    // paused, while the duration is unknown or before ReadyToPlay. Example: duration 10, position
    // 4, rate 2 wait (10 - 4) / 2 = 3 s.
    double wait = -1;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        generation = ++st->endCheckGeneration;
        if (st->rate > 0 && st->duration > 0 && st->status == MediaPlayer::ItemStatus::ReadyToPlay)
            wait = std::max(0.0, (st->duration - st->nowLocked()) / st->rate);
    }
    if (wait < 0) return;
    std::weak_ptr<MediaPlayer::State> weak = st;
    mainQueue().after(wait, [weak, generation] {
        auto s = weak.lock();
        if (!s) return;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->endCheckGeneration != generation) return;
            // nowLocked is clamped to the duration, so reaching it means this comparison fails.
            if (s->nowLocked() < s->duration - kTimeEpsilon) {
                // Not there yet (the clock was moved less than asked): look again.
            } else {
                // Pausing at the end: the clock is pinned to the duration and the sound stopped.
                s->anchorTime = s->duration;
                s->anchorClock = clock().now();
                s->rate = 0;
                s->audio->rate = 0;
            }
        }
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // Read under the lock again; while still playing the check is scheduled anew.
            ended = s->rate == 0;
        }
        if (!ended) {
            scheduleEndCheck(s);
            return;
        }
        if (s->endHandler) {
            // Copied first, so the handler may replace itself while it runs.
            auto handler = s->endHandler;
            handler();
        }
    });
}

// The decoding thread. An exception out of the decoding (memory that could not be had for a frame) fails the item as
// a file that cannot be decoded does; decoding begins again with the next item.
void decodeItems(const std::shared_ptr<MediaPlayer::State>& st) {
    // The loop goes on while runJob reports that decodeLoop failed; a normal return, after quit,
    // ends it. The item is failed and the thread waits for quit or a new item, and the next
    // decodeLoop, starting from generation 0, opens that item.
    while (runJob("decoding a movie", [&st] { decodeLoop(st); })) {
        std::unique_lock<std::mutex> lock(st->mutex);
        st->status = MediaPlayer::ItemStatus::Failed;
        runJob("telling of a movie's failure", [&st] { reportStatus(st); });
        const uint64_t failed = st->itemGeneration;
        st->wake.wait(lock, [&] { return st->quit || st->itemGeneration != failed; });
        if (st->quit) return;
    }
}

}  // namespace

// FFmpeg is initialised before the decode thread can open anything. The thread captures its own
// reference to State.
MediaPlayer::MediaPlayer() : state_(std::make_shared<State>()) {
    initFFmpeg();
    // Without a thread to decode on (its stack cannot be had) every item fails as one that cannot be decoded.
    state_->undecodable = runJob("starting a movie's decoder", [this] {
                              state_->thread = std::thread([st = state_] { decodeItems(st); });
                          }).has_value();
}

// Quit is set under the lock so the waiting thread sees it when woken; joining waits for any
// decode step in progress. Bumping the end-check generation cancels scheduled checks, and a seek
// still pending is answered with false on the main queue.
MediaPlayer::~MediaPlayer() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->quit = true;
        ++state_->endCheckGeneration;
    }
    state_->wake.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
    AudioMixer::shared().removeSource(state_->audio.get());
    state_->statusHandler = nullptr;
    state_->endHandler = nullptr;
    if (state_->pendingCompletion) {
        auto completion = std::move(state_->pendingCompletion);
        state_->pendingCompletion = nullptr;
        mainQueue().async([completion] { completion(false); });
    }
}

void MediaPlayer::setStatusHandler(std::function<void()> handler) { state_->statusHandler = std::move(handler); }
void MediaPlayer::setEndHandler(std::function<void()> handler) { state_->endHandler = std::move(handler); }

// Bumps all three generations, so results of the old item, its seeks and its end checks are
// dropped. The position goes to 0, the rate is left as is, and the status is Unknown until the
// decode thread opens the file. A pending seek completion is answered with false.
void MediaPlayer::replaceCurrentItem(std::shared_ptr<MediaAsset> asset) {
    const bool any = asset != nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->asset = std::move(asset);
        ++state_->itemGeneration;
        ++state_->seekGeneration;
        ++state_->endCheckGeneration;
        state_->seekRequested = false;
        state_->status = !any ? ItemStatus::None : state_->undecodable ? ItemStatus::Failed : ItemStatus::Unknown;
        state_->frames.clear();
        state_->lastHanded.reset();
        state_->forgetStartLocked();
        state_->preparesStart = false;
        state_->caughtUp = false;
        state_->duration = 0;
        state_->anchorTime = 0;
        state_->anchorClock = clock().now();
    }
    state_->audio->clear();
    state_->wake.notify_all();
    if (state_->pendingCompletion) {
        auto completion = std::move(state_->pendingCompletion);
        state_->pendingCompletion = nullptr;
        mainQueue().async([completion] { completion(false); });
    }
    if (any)
        AudioMixer::shared().addSource(state_->audio);
    else
        AudioMixer::shared().removeSource(state_->audio.get());
    // With no decode thread the Failed status set above is reported here.
    if (any && state_->undecodable) reportStatus(state_);
}

std::shared_ptr<MediaAsset> MediaPlayer::currentAsset() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->asset;
}

MediaPlayer::ItemStatus MediaPlayer::itemStatus() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->status;
}

double MediaPlayer::itemDuration() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->duration;
}

CGAffineTransform MediaPlayer::videoTransform() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->transform;
}

CGSize MediaPlayer::videoSize() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->size;
}

bool MediaPlayer::hasVideo() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->hasVideo;
}

bool MediaPlayer::hasAudio() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->hasAudio;
}

double MediaPlayer::currentTime() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->nowLocked();
}

float MediaPlayer::rate() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->rate;
}

void MediaPlayer::setRate(float rate) {
    // NaN, infinities and negative rates become 0, which pauses.
    rate = std::isfinite(rate) ? std::max(rate, 0.0f) : 0.0f;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Re-anchoring at the current position keeps the position continuous. Example: at 3 s
        // playing at 1, setRate(2) anchors at 3, and 1 s later the position is 5.
        state_->anchorTime = state_->nowLocked();
        state_->anchorClock = clock().now();
        state_->rate = rate;
    }
    state_->audio->rate = rate;
    state_->wake.notify_all();
    // The time left to the end depends on the rate, so the check is scheduled again.
    scheduleEndCheck(state_);
}

float MediaPlayer::volume() const { return state_->volume; }

void MediaPlayer::setVolume(float volume) {
    // Kept as given; the sound gets it clamped to 0 to 1, so 1.5 reads back as 1.5 but plays at
    // full volume.
    state_->volume = volume;
    state_->audio->volume = std::clamp(volume, 0.0f, 1.0f);
}

void MediaPlayer::seekToTime(double seconds, double, double, std::function<void(bool)> completion) {
    // A non-finite target goes to 0; within the lock it is clamped to 0 and, when known, to the
    // duration (seconds 12 in a 10 s item gives 10).
    if (!std::isfinite(seconds)) seconds = 0;
    uint64_t generation = 0;
    bool madeAhead = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        State& st = *state_;
        seconds = std::max(0.0, st.duration > 0 ? std::min(seconds, st.duration) : seconds);
        st.anchorTime = seconds;
        st.anchorClock = clock().now();
        st.frames.clear();
        st.caughtUp = false;
        generation = ++st.seekGeneration;
        // The prepared start is used only for a seek to 0 with no other seek waiting for the
        // thread; any other seek discards it.
        madeAhead = st.startReady && seconds <= kTimeEpsilon && !st.seekRequested;
        if (madeAhead) {
            // The start is at hand: shown at once, and decoding goes on after it.
            st.frames = std::move(st.startFrames);
            st.audio->clear();
            if (!st.startSound.empty()) st.audio->push(st.startSound.data(), st.startSound.size() / 2);
            st.forgetStartLocked();
            st.startTaken = true;
        } else {
            st.forgetStartLocked();
            st.seekTarget = seconds;
            st.seekRequested = true;
        }
    }
    state_->wake.notify_all();
    // A superseded completion is answered with false on the main queue.
    if (state_->pendingCompletion) {
        auto old = std::move(state_->pendingCompletion);
        mainQueue().async([old] { old(false); });
    }
    if (madeAhead) {
        // Nothing is left to decode, so the completion is posted with true at once.
        if (completion) mainQueue().async([completion = std::move(completion)] { completion(true); });
    } else {
        state_->pendingCompletion = std::move(completion);
        state_->pendingCompletionGeneration = generation;
    }
    scheduleEndCheck(state_);
}

// Unchanged values do nothing. Turning it off discards a prepared start; caughtUp is cleared so
// waiters see the thread look again.
void MediaPlayer::setPreparesStart(bool prepares) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->preparesStart == prepares) return;
        state_->preparesStart = prepares;
        if (!prepares && state_->startReady) state_->forgetStartLocked();
        state_->caughtUp = false;
    }
    state_->wake.notify_all();
}

bool MediaPlayer::decodingCaughtUp() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->caughtUp;
}

// Although const, it drops passed pictures from the shared state. It answers by pointer identity:
// true when the picture due differs from the last handed out.
bool MediaPlayer::hasNewPixelBufferForItemTime(double itemTime) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->dropPassedLocked(itemTime);
    return !state_->frames.empty() && state_->frames.front() != state_->lastHanded;
}

// Handing out the front makes it the last handed out. The thread is woken because dropping may
// have made room for more pictures.
PixelBufferPtr MediaPlayer::copyPixelBufferForItemTime(double itemTime) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->dropPassedLocked(itemTime);
        if (state_->frames.empty()) return nullptr;
        state_->lastHanded = state_->frames.front();
    }
    state_->wake.notify_all();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastHanded;
}

}  // namespace fm
