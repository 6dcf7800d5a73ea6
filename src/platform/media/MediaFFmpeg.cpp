/*
 * These are the FFmpeg helpers used by the media classes. They open files limited to the local
 * file protocol and the listed demuxers, and open decoders under a pixel limit. They also convert
 * decoded frames to premultiplied RGBA, turn pictures upright by a stream's display matrix, scale
 * frames with a reusable context, and map stream times onto the clip's time line. initFFmpeg sends
 * FFmpeg's log, once per process, to a per-thread stack of LibraryErrorLines collectors. Failures
 * become Error values of the media domain, with FFmpeg's message as the reason.
 */
#include "platform/media/MediaFFmpeg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/media/MediaAsset.h"

namespace fm::media_detail {

namespace {
// Demuxers of the movie and audio formats the application accepts. Nothing that follows references to other
// files or URLs (playlists, concat lists, image sequences) is on the list.
constexpr const char* kMediaDemuxers = "mov,mp4,m4a,3gp,3g2,mj2,avi,mp3,aac,aiff,wav,au,ac3,eac3,aa";

// The buffer is sized to FFmpeg's largest error message.
std::string averrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
}  // namespace

namespace {
// This is the innermost collector on this thread; while it is null, log lines are dropped.
thread_local LibraryErrorLines* t_errorLines = nullptr;

// FFmpeg's log: nothing reaches the console; error lines go to the thread's LibraryErrorLines, where one listens.
void keepErrorLines(void* context, int level, const char* format, va_list arguments) {
    // Only errors and worse are kept; FFmpeg gives lower numbers to more severe levels.
    if (!t_errorLines || level > AV_LOG_ERROR) return;
    char line[512];
    int printPrefix = 1;
    // The line keeps the context's name prefix and is cut at 511 characters.
    av_log_format_line(context, level, format, arguments, line, sizeof line, &printPrefix);
    t_errorLines->add(line);
}
}  // namespace

// Collectors nest: each one pushes itself in its constructor and restores the previous one in its
// destructor, so they must end in reverse order on the thread that made them.
LibraryErrorLines::LibraryErrorLines() : previous_(t_errorLines) { t_errorLines = this; }

LibraryErrorLines::~LibraryErrorLines() { t_errorLines = previous_; }

void LibraryErrorLines::add(const char* line) {
    try {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        lines_.push_back(std::move(text));
    } catch (...) {
        // (no memory for the line: the library's caller fails all the same)
    }
}

void initFFmpeg() {
    // Failures come back to the caller as errors; FFmpeg's own console messages are silenced.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(keepErrorLines);
    });
}

Error mediaError(int64_t code, const std::string& description, int averror) {
    Error e(kMediaErrorDomain, code, description);
    // Only a negative FFmpeg code adds a failure reason.
    if (averror < 0) e.failureReason = averrorText(averror);
    return e;
}

Error decodeError(const std::string& description, int averror) {
    // Running out of memory gets its own code, because the same data may decode another time.
    return mediaError(averror == AVERROR(ENOMEM) ? MediaErrorOutOfMemory : MediaErrorDecodeFailed, description,
                      averror);
}

// avformat_close_input takes the pointer by address, so it is given a local copy.
void FormatCloser::operator()(AVFormatContext* f) const { avformat_close_input(&f); }

Expected<FormatPtr> openMediaFile(const std::string& path) {
    initFFmpeg();
    struct stat st {};
    // The path is checked with stat first so that a missing file reports its errno. ENOENT stands
    // in when errno is 0, so the code stays negative.
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return mediaError(MediaErrorCannotOpen, "The file could not be opened.", AVERROR(errno ? errno : ENOENT));
    // Directories, devices and pipes are refused before FFmpeg sees them.
    if (!S_ISREG(st.st_mode)) return mediaError(MediaErrorCannotOpen, "The file is not a regular file.");

    AVDictionary* opts = nullptr;
    // Only the file protocol and the listed demuxers may be used, including for anything the file
    // itself refers to.
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", kMediaDemuxers, 0);
    AVFormatContext* raw = nullptr;
    // "file:" keeps a path containing a colon from being read as another protocol.
    int r = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &opts);
    // The options are freed whether or not opening succeeded.
    av_dict_free(&opts);
    if (r < 0) {
        // Access errors mean the file could not be opened; any other open failure is reported as a
        // format that is not supported.
        if (r == AVERROR(ENOENT) || r == AVERROR(EACCES) || r == AVERROR(EISDIR))
            return mediaError(MediaErrorCannotOpen, "The file could not be opened.", r);
        return mediaError(MediaErrorFormatNotSupported, "The file is not a supported movie or audio file.", r);
    }
    // From here the context is owned, and every later return closes it.
    FormatPtr fmt(raw);
    r = avformat_find_stream_info(fmt.get(), nullptr);
    if (r < 0) return mediaError(MediaErrorDecodeFailed, "The file could not be read.", r);
    return fmt;
}

Expected<CodecPtr> openDecoder(const AVStream* stream, int64_t maxPixels, int threads) {
    // Callers can lower the limit but never raise it above kMaxDecodedPixels; a negative limit
    // becomes 0.
    maxPixels = std::clamp<int64_t>(maxPixels, 0, kMaxDecodedPixels);
    const AVCodecParameters* par = stream->codecpar;
    // The product is computed in 64 bits: 20000 × 20000 = 400,000,000, which exceeds 2^28 =
    // 268,435,456 and is refused before any decoder is allocated.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && int64_t(par->width) * int64_t(par->height) > maxPixels)
        return mediaError(MediaErrorTooLarge, "The picture is too large.");
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return mediaError(MediaErrorDecodeFailed, "No decoder for the data.");
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return mediaError(MediaErrorOutOfMemory, "Out of memory.");
    int r = avcodec_parameters_to_context(ctx.get(), par);
    if (r < 0) return decodeError("The data could not be decoded.", r);
    ctx->pkt_timebase = stream->time_base;
    // The decoder also enforces the limit itself, for pictures whose size differs from the
    // stream's parameters.
    ctx->max_pixels = maxPixels;
    // A thread count of 0 lets FFmpeg choose; a negative count is treated as 0.
    ctx->thread_count = std::max(threads, 0);
    r = avcodec_open2(ctx.get(), codec, nullptr);
    // A decoder's threads that could not be started count as memory short.
    if (r == AVERROR(EAGAIN)) return mediaError(MediaErrorOutOfMemory, "The decoder could not be started.", r);
    if (r < 0) return decodeError("The data could not be decoded.", r);
    return ctx;
}

PackedLayout paddedPackedLayout(int width, int height) {
    // As FFmpeg lays out an image of its own for the widest vector unit it uses (64 bytes): each row aligned to it,
    // and 16 + 63 bytes after the last one.
    constexpr size_t kAlign = 64;
    PackedLayout layout;
    layout.rowBytes = size_t(std::max(width, 0)) * 4;
    // For example, a width of 100 gives rowBytes 400 and stride 448; with a height of 10, size is
    // 4480 plus kConverterTail.
    layout.stride = (layout.rowBytes + kAlign - 1) / kAlign * kAlign;
    layout.size = layout.stride * size_t(std::max(height, 0)) + kConverterTail;
    return layout;
}

void packRows(uint8_t* bytes, const PackedLayout& layout, int height) {
    if (layout.stride == layout.rowBytes) return;
    // Row 0 is already in place. Row 1 moves from byte 448 to byte 400, and each destination lies
    // before its source.
    for (int y = 1; y < height; ++y)  // each row moves down onto bytes before it: front to back
        std::memmove(bytes + size_t(y) * layout.rowBytes, bytes + size_t(y) * layout.stride, layout.rowBytes);
}

Expected<RGBAPixels> frameToRGBA(const AVFrame* frame, int64_t maxPixels) {
    int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return mediaError(MediaErrorDecodeFailed, "The picture is empty.");
    // The limit is the smaller of the caller's and the global one.
    if (int64_t(w) * h > std::min(maxPixels, kMaxDecodedPixels))
        return mediaError(MediaErrorTooLarge, "The picture is too large.");

    auto src = AVPixelFormat(frame->format);
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    switch (src) {  // the "J" formats are full-range variants; name the range explicitly instead
    case AV_PIX_FMT_YUVJ420P:
        src = AV_PIX_FMT_YUV420P;
        fullRange = true;
        break;
    case AV_PIX_FMT_YUVJ422P:
        src = AV_PIX_FMT_YUV422P;
        fullRange = true;
        break;
    case AV_PIX_FMT_YUVJ444P:
        src = AV_PIX_FMT_YUV444P;
        fullRange = true;
        break;
    case AV_PIX_FMT_YUVJ440P:
        src = AV_PIX_FMT_YUV440P;
        fullRange = true;
        break;
    case AV_PIX_FMT_YUVJ411P:
        src = AV_PIX_FMT_YUV411P;
        fullRange = true;
        break;
    default: break;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src);
    if (!desc) return mediaError(MediaErrorDecodeFailed, "Unknown pixel format.");
    // A palette can carry alpha, so PAL8 counts as having alpha although its descriptor has no
    // alpha flag.
    bool hasAlpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) || src == AV_PIX_FMT_PAL8;

    // The size is unchanged, so only the pixel format is converted, with full chroma interpolation
    // and accurate rounding.
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(
        w, h, src, w, h, AV_PIX_FMT_RGBA, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
        nullptr, nullptr, nullptr));
    if (!sws) return mediaError(MediaErrorDecodeFailed, "The picture's pixel format cannot be converted.");
    if (desc->flags & AV_PIX_FMT_FLAG_RGB) {
        // Nothing to do: RGB sources take no matrix.
    } else {
        int cs = frame->colorspace;
        // Unspecified or RGB colour spaces on YUV data use swscale's default matrix.
        if (cs == AVCOL_SPC_UNSPECIFIED || cs == AVCOL_SPC_RGB) cs = SWS_CS_DEFAULT;
        // The RGB output is full range. Brightness is 0, and contrast and saturation are 1 << 16,
        // which is 1.0 in 16.16.
        sws_setColorspaceDetails(sws.get(), sws_getCoefficients(cs), fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }

    RGBAPixels out;
    out.width = w;
    out.height = h;
    // The callback converts straight into the layout it is given and reports success only when all
    // `h` rows came out.
    const bool converted = convertIntoPacked(out.bytes, w, h, [&](uint8_t* bytes, size_t, int stride) {
        uint8_t* dst[4] = {bytes, nullptr, nullptr, nullptr};
        const int dstStride[4] = {stride, 0, 0, 0};
        return sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dstStride) == h;
    });
    if (!converted) return mediaError(MediaErrorDecodeFailed, "The picture could not be converted.");
    finishAlpha(out.bytes.data(), size_t(w) * h, hasAlpha);
    return out;
}

void finishAlpha(uint8_t* p, size_t count, bool sourceHasAlpha) {
    if (!sourceHasAlpha) {
        // Opaque sources get alpha 255 on every pixel.
        for (size_t i = 0; i < count; ++i, p += 4) p[3] = 255;
        return;
    }
    // Sources with alpha are converted from straight to premultiplied colour.
    premultiplyStraightRGBA(p, count);
}

Bitmap toBitmap(RGBAPixels&& px) {
    Bitmap b;
    b.width = px.width;
    b.height = px.height;
    // Rows are tight, 4 bytes per pixel, with no padding.
    b.bytesPerRow = size_t(px.width) * 4;
    b.data = std::move(px.bytes);
    return b;
}

RGBAPixels applyTransform(const RGBAPixels& in, const CGAffineTransform& t) {
    if (t == CGAffineTransformIdentity) return in;
    // The output size is the bounding box of the transformed picture; a 90° turn (a = 0, b = 1, c
    // = -1, d = 0) makes a 1920 × 1080 picture 1080 × 1920.
    CGRect box = CGRectApplyAffineTransform(CGRectMake(0, 0, in.width, in.height), t);
    int ow = int(std::lround(box.size.width)), oh = int(std::lround(box.size.height));
    // An empty or oversized result leaves the picture untransformed.
    if (ow <= 0 || oh <= 0 || int64_t(ow) * oh > kMaxDecodedPixels) return in;
    CGAffineTransform inv = CGAffineTransformInvert(t);
    RGBAPixels out;
    out.width = ow;
    out.height = oh;
    out.bytes.assign(size_t(ow) * oh * 4, 0);
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
            // Each output pixel's centre is mapped back into the source and takes the nearest
            // pixel at or below it; points outside the source stay transparent black.
            CGPoint s = CGPointApplyAffineTransform({box.origin.x + x + 0.5, box.origin.y + y + 0.5}, inv);
            double fx = std::floor(s.x), fy = std::floor(s.y);
            if (fx < 0 || fy < 0 || fx >= in.width || fy >= in.height) continue;
            const uint8_t* sp = &in.bytes[(size_t(fy) * in.width + size_t(fx)) * 4];
            uint8_t* dp = &out.bytes[(size_t(y) * ow + x) * 4];
            dp[0] = sp[0];
            dp[1] = sp[1];
            dp[2] = sp[2];
            dp[3] = sp[3];
        }
    }
    return out;
}

FrameScaler::~FrameScaler() { sws_freeContext(context_); }

bool FrameScaler::convert(const AVFrame* src, AVFrame* dst) {
    // The context is rebuilt only when the source or destination size or format changes.
    const int key[6] = {src->width, src->height, src->format, dst->width, dst->height, dst->format};
    if (!context_ || !std::equal(key, key + 6, key_)) {
        sws_freeContext(context_);
        context_ = sws_alloc_context();
        if (!context_) return false;
        av_opt_set_int(context_, "srcw", src->width, 0);
        av_opt_set_int(context_, "srch", src->height, 0);
        av_opt_set_int(context_, "src_format", src->format, 0);
        av_opt_set_int(context_, "dstw", dst->width, 0);
        av_opt_set_int(context_, "dsth", dst->height, 0);
        av_opt_set_int(context_, "dst_format", dst->format, 0);
        av_opt_set_int(context_, "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(context_, "threads", 0, 0);  // as many as there are processors
        // A failed setup leaves no context, so the next call tries again.
        if (sws_init_context(context_, nullptr, nullptr) < 0) {
            sws_freeContext(context_);
            context_ = nullptr;
            return false;
        }
        // The key is stored only once the context is ready.
        std::copy(key, key + 6, key_);
    }
    return sws_scale_frame(context_, dst, src) >= 0;
}

FramePtr FrameScaler::wrapPacked(const uint8_t* bytes, size_t length, int width, int height, int stride,
                                 AVPixelFormat format) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return frame;
    // The buffer wraps the caller's bytes with a release callback that does nothing: the frame
    // never owns or frees them, so they must outlive it. They are marked read-only.
    frame->buf[0] = av_buffer_create(
        const_cast<uint8_t*>(bytes), length, [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    // The frame allocated above is freed by FramePtr on this return.
    if (!frame->buf[0]) return nullptr;
    frame->data[0] = const_cast<uint8_t*>(bytes);
    frame->linesize[0] = stride;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    return frame;
}

int64_t ClipOrigin::in(AVRational streamTimeBase) const {
    // Rounding down with AV_ROUND_PASS_MINMAX passes INT64_MIN and INT64_MAX, AV_NOPTS_VALUE among
    // them, through unchanged.
    return av_rescale_q_rnd(value, timeBase, streamTimeBase, AVRounding(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
}

ClipOrigin clipOrigin(const AVFormatContext* format) {
    ClipOrigin origin;
    bool found = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) ||
            (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        // Streams without a start time, or with an unusable time base, cannot set the origin.
        if (st->start_time == AV_NOPTS_VALUE || st->time_base.num <= 0 || st->time_base.den <= 0) continue;
        // av_compare_ts compares starts across different time bases; the earliest start wins.
        if (!found || av_compare_ts(st->start_time, st->time_base, origin.value, origin.timeBase) < 0) {
            origin = ClipOrigin{st->start_time, st->time_base};
            found = true;
        }
    }
    // A start before 0 is an encoder's priming, which decoding drops: such a clip already starts at 0.
    return found && origin.value > 0 ? origin : ClipOrigin{};
}

MediaTime streamTime(int64_t v, AVRational tb) {
    // A missing value or a zero or negative denominator gives an invalid time.
    if (v == AV_NOPTS_VALUE || tb.den <= 0) return MediaTime::invalid();
    // Keep the stream's own timescale when the value fits; otherwise microseconds.
    if (tb.num == 1) return MediaTime::make(v, tb.den);
    // For example, a time base of 1001/30000 and a value of 30 give 30 × 1001 / 30000 s =
    // 1,001,000 µs.
    return MediaTime::make(av_rescale_q(v, tb, AVRational{1, 1000000}), 1000000);
}

CGAffineTransform displayTransformOfStream(const AVStream* stream) {
    size_t size = 0;
    const uint8_t* sd = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // Missing or short side data leaves the picture as encoded.
    if (!sd || size < 9 * sizeof(int32_t)) return CGAffineTransformIdentity;
    int32_t m[9];
    std::memcpy(m, sd, sizeof m);
    // Rows {a, b, u}, {c, d, v}, {tx, ty, w}; a, b, c, d, tx, ty are 16.16 fixed point.
    auto fx = [](int32_t v) { return double(v) / 65536.0; };
    // The six used entries of the nine are read: for a quarter turn, m[0] = 0, m[1] = 65536, m[3]
    // = -65536 and m[4] = 0 give a = 0, b = 1, c = -1, d = 0.
    CGAffineTransform t{fx(m[0]), fx(m[1]), fx(m[3]), fx(m[4]), fx(m[6]), fx(m[7])};
    // A matrix with a zero or non-finite determinant has no usable inverse, and applyTransform
    // needs one, so identity is used instead.
    double det = t.a * t.d - t.b * t.c;
    if (det == 0 || !std::isfinite(det)) return CGAffineTransformIdentity;
    return t;
}

}  // namespace fm::media_detail
