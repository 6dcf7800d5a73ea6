#include "platform/media/MediaWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/foundation/JobFailure.h"
#include "platform/media/MediaFFmpeg.h"
#include "platform/media/YUV420.h"

namespace fm {

using namespace media_detail;

namespace {
constexpr int kVideoTimescale = 90000;
constexpr size_t kVideoQueueCapacity = 4;
constexpr size_t kAudioQueueCapacity = 16;

int64_t relativeTicks(const MediaTime& time, const MediaTime& start, int timescale) {
    if (!time.isValid()) return 0;
    int64_t t = av_rescale(time.value, timescale, time.timescale);
    if (start.isValid()) t -= av_rescale(start.value, timescale, start.timescale);
    return t;
}

// The sentence for an encoder short of memory or of a thread (JobFailure's).
std::string shortageReason(bool memory) {
    return jobFailureReason(memory ? JobFailure::Kind::Memory : JobFailure::Kind::Thread, "encode the movie");
}

// Why an encoder could not be opened, where it was for want of a thread or of memory: FFmpeg's encoders answer EAGAIN
// where one of their threads could not be started (its stack refused, or no thread left) and ENOMEM where memory was
// refused; x264 answers only an external library's failure, without a word where it could not start one of its
// threads and with only "malloc of size ... failed" where memory was refused. Empty for any other answer.
std::string encoderShortage(const AVCodec& codec, int averror, const LibraryErrorLines& said) {
    if (averror == AVERROR(EAGAIN) || averror == AVERROR(ENOMEM)) return shortageReason(averror == AVERROR(ENOMEM));
    if (averror != AVERROR_EXTERNAL || std::strcmp(codec.name, "libx264") != 0) return {};
    bool memory = false;
    for (const std::string& line : said.lines()) {
        if (line.find("malloc of size") == std::string::npos) return {};
        memory = true;
    }
    return shortageReason(memory);
}

// The error of a movie an exception ended (memory that could not be had, mostly).
Error failedByException(const JobFailure& failure) {
    Error e = mediaError(MediaErrorDecodeFailed, "The movie could not be written.",
                         failure.outOfMemory ? AVERROR(ENOMEM) : 0);
    e.failureReason = failure.reason("write it");
    return e;
}
}  // namespace

// Everything FFmpeg: used by the thread that opens it, then only by the writer's thread.
struct MediaWriter::Encoding {
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVStream* videoStream = nullptr;
    FrameScaler scaler;
    AVFrame* picture = nullptr;
    int sourceWidth = 0, sourceHeight = 0;  // the picture's part that frames are scaled into (padding beyond)
    int64_t lastVideoPts = INT64_MIN;
    // The last frame turned into the picture (which x264 and ProRes only read): a frame the same as it outside some
    // rows is turned into the picture there alone (ProRes's through a band of its own).
    int previousWidth = 0, previousHeight = 0;
    FrameScaler bandScaler;
    AVFrame* band = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* audioStream = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* sound = nullptr;
    bool haveAudioTime = false;
    int64_t audioPts = 0;
    AVPacket* packet = av_packet_alloc();
    bool headerWritten = false;
    bool straightAlpha = false;  // the file keeps straight alpha: the frames' colour is divided by their alpha

    ~Encoding() {
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        av_frame_free(&picture);
        av_frame_free(&band);
        av_frame_free(&sound);
        if (fifo) av_audio_fifo_free(fifo);
        av_packet_free(&packet);
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // Sends a frame (null: flush) and writes every packet it gives.
    int encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
        int r = avcodec_send_frame(codec, frame);
        if (r < 0 && !(r == AVERROR_EOF && !frame)) return r;
        for (;;) {
            r = avcodec_receive_packet(codec, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
            if (r < 0) return r;
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            r = av_interleaved_write_frame(format, packet);  // takes the packet's data
            if (r < 0) return r;
        }
    }

    int encodeVideo(VideoFrame& frame, const MediaTime& sessionStart) {
        if (frame.empty() || frame.bgra.size() < frame.bytesPerRow() * size_t(frame.height)) return AVERROR(EINVAL);
        if (straightAlpha) {
            uint8_t* p = frame.bgra.data();
            for (size_t n = size_t(frame.width) * size_t(frame.height); n > 0; --n, p += 4)
                if (p[3] != 255)
                    for (int c = 0; c < 3; ++c) p[c] = unpremultiplyComponent(p[c], p[3]);
        }
        int r = av_frame_make_writable(picture);
        if (r < 0) return r;
        const bool unpadded = sourceWidth == picture->width && sourceHeight == picture->height;
        const bool asBefore = frame.width == previousWidth && frame.height == previousHeight;
        previousWidth = previousHeight = 0;
        const bool sameSize = unpadded && frame.width == picture->width && frame.height == picture->height;
        if (sameSize && picture->format == AV_PIX_FMT_YUV420P) {
            // H.264's even-sized pictures: turned here, only the changed rows when they are known.
            const bool rows = asBefore && frame.changedRowsKnown;
            const YUV420Planes planes{{picture->data[0], picture->data[1], picture->data[2]},
                                      {picture->linesize[0], picture->linesize[1], picture->linesize[2]}};
            bgraToYUV420(frame.bgra.data(), frame.bytesPerRow(), frame.width, frame.height, rows ? frame.changedTop : 0,
                         rows ? frame.changedBottom : frame.height, planes);
        } else if (sameSize && asBefore && frame.changedRowsKnown) {
            keepConverterTail(frame.bgra);  // (libswscale turns it: read past its end)
            if (!convertRows(frame, frame.changedTop, frame.changedBottom)) return AVERROR(EINVAL);
        } else {
            keepConverterTail(frame.bgra);
            FramePtr source = FrameScaler::wrapPacked(frame.bgra.data(), frame.bgra.size(), frame.width, frame.height,
                                                      int(frame.bytesPerRow()), AV_PIX_FMT_BGRA);
            if (!source) return AVERROR(EINVAL);
            if (unpadded) {
                if (!scaler.convert(source.get(), picture)) return AVERROR(EINVAL);
            } else if (!convertPadded(source.get())) {
                return AVERROR(EINVAL);
            }
        }
        previousWidth = frame.width;
        previousHeight = frame.height;
        int64_t pts = relativeTicks(frame.time, sessionStart, kVideoTimescale);
        if (lastVideoPts != INT64_MIN && pts <= lastVideoPts) pts = lastVideoPts + 1;
        lastVideoPts = pts;
        picture->pts = pts;
        return encode(video, videoStream, picture);
    }

    // Turns the rows a change of rows [top, bottom) reaches into the picture, whose other rows still hold the
    // previous frame's (the frame is the picture's size). A changed row reaches the chroma rows whose vertical filter
    // takes it, a few rows further. Those rows are turned in a band reaching 16 rows further each way (so that the
    // filter sees there the rows it sees in a whole picture; the band starts on an even row, so the filter's phase is
    // the same) and copied back without those margins: the bytes of a whole conversion.
    bool convertRows(const VideoFrame& frame, int top, int bottom) {
        const int width = picture->width, height = picture->height;
        top = std::clamp(top, 0, height);
        bottom = std::clamp(bottom, top, height);
        if (bottom == top) return true;                      // the same picture
        constexpr int kReach = 4, kMargin = 16, kStep = 64;  // band heights in steps: the band's scaler is seldom made
        top = std::max(0, top - kReach) & ~1;
        bottom = std::min(height, bottom + kReach);
        int y0 = std::max(0, top - kMargin) & ~1;
        const int rows = (std::min(height, bottom + kMargin) - y0 + kStep - 1) / kStep * kStep;
        int y1 = y0 + rows;
        if (y1 > height) {  // the band ends at the bottom: it starts higher instead
            y1 = height;
            y0 = std::max(0, height - rows) & ~1;
        }
        if (!band) {
            band = av_frame_alloc();
            if (!band) return false;
            band->format = picture->format;
            band->width = width;
            band->height = height;
            if (av_frame_get_buffer(band, 0) < 0) return false;
        }
        AVFrame* view = av_frame_alloc();
        if (!view || av_frame_ref(view, band) < 0) {
            av_frame_free(&view);
            return false;
        }
        view->height = y1 - y0;
        FramePtr source = FrameScaler::wrapPacked(frame.bgra.data() + size_t(y0) * frame.bytesPerRow(),
                                                  size_t(y1 - y0) * frame.bytesPerRow(), width, y1 - y0,
                                                  int(frame.bytesPerRow()), AV_PIX_FMT_BGRA);
        const bool ok = source && bandScaler.convert(source.get(), view);
        av_frame_free(&view);
        if (!ok) return false;
        const int a = y0 == 0 ? 0 : y0 + kMargin, b = y1 == height ? height : y1 - kMargin;
        const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(AVPixelFormat(picture->format));
        for (int plane = 0; plane < av_pix_fmt_count_planes(AVPixelFormat(picture->format)); ++plane) {
            const int shift = plane == 1 || plane == 2 ? format->log2_chroma_h : 0;
            const int bytes = av_image_get_linesize(AVPixelFormat(picture->format), width, plane);
            const int first = a >> shift, last = -((-b) >> shift), origin = y0 >> shift;  // last rounds up
            for (int row = first; row < last; ++row)
                std::memcpy(picture->data[plane] + ptrdiff_t(row) * picture->linesize[plane],
                            band->data[plane] + ptrdiff_t(row - origin) * band->linesize[plane], size_t(bytes));
        }
        return true;
    }

    // Scales into the picture's top-left sourceWidth x sourceHeight and repeats the last column and row into the
    // padding (4:2:0: the chroma of an odd side already covers the padded one).
    bool convertPadded(const AVFrame* source) {
        AVFrame* view = av_frame_alloc();
        if (!view || av_frame_ref(view, picture) < 0) {
            av_frame_free(&view);
            return false;
        }
        view->width = sourceWidth;
        view->height = sourceHeight;
        const bool ok = scaler.convert(source, view);
        av_frame_free(&view);
        if (!ok) return false;
        uint8_t* luma = picture->data[0];
        const int stride = picture->linesize[0];
        for (int y = 0; y < sourceHeight; ++y)
            for (int x = sourceWidth; x < picture->width; ++x)
                luma[y * stride + x] = luma[y * stride + sourceWidth - 1];
        for (int y = sourceHeight; y < picture->height; ++y)
            std::copy_n(luma + (sourceHeight - 1) * stride, picture->width, luma + y * stride);
        return true;
    }

    int encodeAudioFrames(bool flushAll) {
        const int frameSize = audio->frame_size > 0 ? audio->frame_size : 1024;
        while (av_audio_fifo_size(fifo) >= frameSize || (flushAll && av_audio_fifo_size(fifo) > 0)) {
            const int n = std::min(frameSize, av_audio_fifo_size(fifo));
            av_frame_unref(sound);
            sound->nb_samples = n;
            sound->format = audio->sample_fmt;
            sound->sample_rate = audio->sample_rate;
            av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout);
            int r = av_frame_get_buffer(sound, 0);
            if (r < 0) return r;
            if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(sound->data), n) != n) return AVERROR(EIO);
            sound->pts = audioPts;
            audioPts += n;
            r = encode(audio, audioStream, sound);
            if (r < 0) return r;
        }
        return 0;
    }

    int encodeAudio(const AudioBuffer& buffer, const MediaTime& sessionStart) {
        const size_t n = buffer.frameCount();
        if (n == 0) return 0;
        if (!haveAudioTime) {
            audioPts = relativeTicks(buffer.time, sessionStart, kMediaAudioSampleRate);
            haveAudioTime = true;
        }
        std::vector<float> left(n), right(n);
        for (size_t i = 0; i < n; ++i) {
            left[i] = buffer.samples[2 * i];
            right[i] = buffer.samples[2 * i + 1];
        }
        void* planes[2] = {left.data(), right.data()};
        if (av_audio_fifo_write(fifo, planes, int(n)) != int(n)) return AVERROR(ENOMEM);
        return encodeAudioFrames(false);
    }

    int finish() {
        int r = 0;
        if (audio) {
            r = encodeAudioFrames(true);
            if (r >= 0) r = encode(audio, audioStream, nullptr);
        }
        if (r >= 0 && video) r = encode(video, videoStream, nullptr);
        if (r >= 0) r = av_write_trailer(format);
        if (format->pb) {
            const int closed = avio_closep(&format->pb);
            if (r >= 0) r = closed;
        }
        return r;
    }
};

// ---- Inputs -------------------------------------------------------------------------------------------------

bool MediaWriterInput::isReadyForMoreMediaData() const {
    std::lock_guard<std::mutex> lock(writer_->mutex_);
    return writer_->inputReady(*this);
}

void MediaWriterInput::requestMediaDataWhenReady(DispatchQueuePtr queue, std::function<void()> block,
                                                 BlockFailed failed) {
    std::unique_lock<std::mutex> lock(writer_->mutex_);
    requestQueue_ = std::move(queue);
    requestBlock_ = std::move(block);
    requestFailed_ = std::move(failed);
    requestScheduled_ = false;
    writer_->scheduleRequests(lock);
}

bool MediaWriterInput::appendVideoFrame(VideoFrame frame) {
    std::lock_guard<std::mutex> lock(writer_->mutex_);
    if (kind_ != Kind::Video || finished_ || writer_->status_ != MediaWriter::Status::Writing) return false;
    frames_.push_back(std::move(frame));
    writer_->wake_.notify_all();
    return true;
}

bool MediaWriterInput::appendAudioBuffer(AudioBuffer buffer) {
    std::lock_guard<std::mutex> lock(writer_->mutex_);
    if (kind_ != Kind::Audio || finished_ || writer_->status_ != MediaWriter::Status::Writing) return false;
    buffers_.push_back(std::move(buffer));
    writer_->wake_.notify_all();
    return true;
}

void MediaWriterInput::markAsFinished() {
    std::lock_guard<std::mutex> lock(writer_->mutex_);
    finished_ = true;
    writer_->wake_.notify_all();
}

// ---- Writer -------------------------------------------------------------------------------------------------

MediaWriter::MediaWriter(std::string path, MovieFileType type) : path_(std::move(path)), fileType_(type) {}

std::shared_ptr<MediaWriter> MediaWriter::create(std::string path, MovieFileType type) {
    return std::shared_ptr<MediaWriter>(new MediaWriter(std::move(path), type));
}

MediaWriter::~MediaWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

MediaWriterInput* MediaWriter::addVideoInput(const VideoWriterSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (video_ || status_ != Status::Unknown) return nullptr;
    video_.reset(new MediaWriterInput(this, MediaWriterInput::Kind::Video));
    video_->capacity_ = kVideoQueueCapacity;
    videoSettings_ = settings;
    return video_.get();
}

MediaWriterInput* MediaWriter::addAudioInput(const AudioWriterSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (audio_ || status_ != Status::Unknown) return nullptr;
    audio_.reset(new MediaWriterInput(this, MediaWriterInput::Kind::Audio));
    audio_->capacity_ = kAudioQueueCapacity;
    audioSettings_ = settings;
    return audio_.get();
}

bool MediaWriter::startWriting() {
    initFFmpeg();
    std::unique_lock<std::mutex> lock(mutex_);
    if (status_ != Status::Unknown) return false;
    // (`reason`, when given, in place of the FFmpeg error's text)
    auto failWith = [&](const std::string& text, int averror, const std::string& reason = {}) {
        encoding_.reset();
        ::unlink(path_.c_str());
        Error error = mediaError(MediaErrorCannotOpen, text, averror);
        if (!reason.empty()) error.failureReason = reason;
        fail(error);
        return false;
    };
    if (!video_ && !audio_) return failWith("The movie has no track to write.", 0);
    auto e = std::make_unique<Encoding>();
    const std::string url = "file:" + path_;
    int r = avformat_alloc_output_context2(&e->format, nullptr, fileType_.muxer, url.c_str());
    if (r < 0 || !e->format || !e->packet) return failWith("The movie file could not be made.", r);

    if (video_) {
        const VideoCodec& kind = videoSettings_.codec;
        const std::string name = kind.name ? kind.name : "video";
        const AVCodec* codec = kind.encoder ? avcodec_find_encoder_by_name(kind.encoder) : nullptr;
        if (!codec) return failWith("No " + name + " encoder.", 0);
        const AVPixelFormat pixels = kind.pixelFormat ? av_get_pix_fmt(kind.pixelFormat) : AV_PIX_FMT_NONE;
        const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(pixels);
        if (!layout) return failWith("No " + name + " pixel format.", 0);
        e->video = avcodec_alloc_context3(codec);
        if (!e->video) return failWith("Out of memory.", AVERROR(ENOMEM));
        const int width = std::max(videoSettings_.width, 1), height = std::max(videoSettings_.height, 1);
        // Sides are whole chroma samples: rounded down to them, or padded up.
        const int stepX = 1 << layout->log2_chroma_w, stepY = 1 << layout->log2_chroma_h;
        if (videoSettings_.padOddSizes) {
            e->video->width = (width + stepX - 1) / stepX * stepX;
            e->video->height = (height + stepY - 1) / stepY * stepY;
            // The display size stays width x height: the padding squeezes by less than a pixel.
            AVRational aspect{1, 1};
            if (e->video->width != width || e->video->height != height)
                av_reduce(&aspect.num, &aspect.den, int64_t(width) * e->video->height,
                          int64_t(e->video->width) * height, 1 << 20);
            e->video->sample_aspect_ratio = aspect;
        } else {
            e->video->width = std::max(stepX, width / stepX * stepX);
            e->video->height = std::max(stepY, height / stepY * stepY);
        }
        e->sourceWidth = videoSettings_.padOddSizes ? width : e->video->width;
        e->sourceHeight = videoSettings_.padOddSizes ? height : e->video->height;
        e->video->pix_fmt = pixels;
        e->straightAlpha = videoSettings_.alpha == AlphaMode::Straight && (layout->flags & AV_PIX_FMT_FLAG_ALPHA);
        e->video->time_base = AVRational{1, kVideoTimescale};
        const double fps = videoSettings_.frameRate > 0 && std::isfinite(videoSettings_.frameRate)
                               ? std::min(videoSettings_.frameRate, 1000.0)
                               : 30.0;
        e->video->framerate = AVRational{int(std::lround(fps * 1000)), 1000};
        e->video->thread_count = 0;
        AVDictionary* codecOptions = nullptr;
        if (kind.options && *kind.options && av_dict_parse_string(&codecOptions, kind.options, "=", ":", 0) < 0) {
            av_dict_free(&codecOptions);
            return failWith("The " + name + " encoder's options do not read.", 0);
        }
        if (kind.takesRate && videoSettings_.constantRateFactor > 0 &&
            std::isfinite(videoSettings_.constantRateFactor)) {
            av_dict_set(&codecOptions, "crf",
                        std::to_string(std::clamp(videoSettings_.constantRateFactor, 1.0, 51.0)).c_str(), 0);
        } else if (kind.takesRate) {
            // x264 counts in kilobits a second: 1,000 is the least it can be asked for.
            const double rate = std::isfinite(videoSettings_.averageBitRate) ? videoSettings_.averageBitRate : 1;
            e->video->bit_rate = int64_t(std::clamp(rate, 1000.0, 2e9));
        }
        if (kind.takesRate && !videoSettings_.preset.empty())
            av_dict_set(&codecOptions, "preset", videoSettings_.preset.c_str(), 0);
        if (e->format->oformat->flags & AVFMT_GLOBALHEADER) e->video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        LibraryErrorLines said;
        r = avcodec_open2(e->video, codec, &codecOptions);
        av_dict_free(&codecOptions);
        if (r < 0)
            return failWith("The " + name + " encoder could not be opened.", r, encoderShortage(*codec, r, said));
        e->videoStream = avformat_new_stream(e->format, nullptr);
        if (!e->videoStream) return failWith("Out of memory.", AVERROR(ENOMEM));
        e->videoStream->time_base = e->video->time_base;
        e->videoStream->avg_frame_rate = e->video->framerate;
        e->videoStream->sample_aspect_ratio = e->video->sample_aspect_ratio;
        avcodec_parameters_from_context(e->videoStream->codecpar, e->video);
        e->picture = av_frame_alloc();
        if (!e->picture) return failWith("Out of memory.", AVERROR(ENOMEM));
        e->picture->format = e->video->pix_fmt;
        e->picture->width = e->video->width;
        e->picture->height = e->video->height;
        r = av_frame_get_buffer(e->picture, 0);
        if (r < 0) return failWith("Out of memory.", r);
    }
    if (audio_) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return failWith("No AAC encoder.", 0);
        e->audio = avcodec_alloc_context3(codec);
        if (!e->audio) return failWith("Out of memory.", AVERROR(ENOMEM));
        e->audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        e->audio->sample_rate = kMediaAudioSampleRate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&e->audio->ch_layout, &stereo);
        e->audio->time_base = AVRational{1, kMediaAudioSampleRate};
        const double rate = std::isfinite(audioSettings_.bitRate) ? audioSettings_.bitRate : 1;
        e->audio->bit_rate = int64_t(std::clamp(rate, 1.0, 2e9));
        if (e->format->oformat->flags & AVFMT_GLOBALHEADER) e->audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        LibraryErrorLines said;
        r = avcodec_open2(e->audio, codec, nullptr);
        if (r < 0) return failWith("The AAC encoder could not be opened.", r, encoderShortage(*codec, r, said));
        e->audioStream = avformat_new_stream(e->format, nullptr);
        if (!e->audioStream) return failWith("Out of memory.", AVERROR(ENOMEM));
        e->audioStream->time_base = e->audio->time_base;
        avcodec_parameters_from_context(e->audioStream->codecpar, e->audio);
        e->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kMediaAudioChannels, 4096);
        e->sound = av_frame_alloc();
        if (!e->fifo || !e->sound) return failWith("Out of memory.", AVERROR(ENOMEM));
    }
    r = avio_open(&e->format->pb, url.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return failWith("The movie file could not be written.", r);
    AVDictionary* options = nullptr;
    if (fastStart_) av_dict_set(&options, "movflags", "+faststart", 0);
    r = avformat_write_header(e->format, &options);
    av_dict_free(&options);
    if (r < 0) return failWith("The movie file could not be written.", r);
    e->headerWritten = true;
    encoding_ = std::move(e);
    status_ = Status::Writing;
    // A thread that cannot be started (its stack cannot be had) fails the movie before a sample is taken.
    if (const auto failure = runJob("starting a movie's writer",
                                    [&] { thread_ = std::thread([self = shared_from_this()] { self->run(); }); }))
        return failWith("The movie file could not be written.", AVERROR(ENOMEM), failure->reason("write it"));
    scheduleRequests(lock);
    return true;
}

bool MediaWriter::inputReady(const MediaWriterInput& input) const {
    if (status_ != Status::Writing || input.finished_) return false;
    const size_t queued = input.kind_ == MediaWriterInput::Kind::Video ? input.frames_.size() : input.buffers_.size();
    return queued < input.capacity_;
}

void MediaWriter::scheduleRequests(std::unique_lock<std::mutex>& lock) {
    const bool stopped = status_ == Status::Failed || status_ == Status::Cancelled;
    for (MediaWriterInput* input : {video_.get(), audio_.get()}) {
        if (!input || !input->requestBlock_ || !input->requestQueue_ || input->requestScheduled_ || input->finished_)
            continue;
        // Once the writer has stopped, each waiting block is called one last time so that its owner sees it.
        if (!stopped && !inputReady(*input)) continue;
        input->requestScheduled_ = true;
        auto block = input->requestBlock_;
        auto self = shared_from_this();
        auto ask = [self, input, block, stopped] {
            // A block that fails (memory that could not be had for its samples) fails the movie: the writer stops and
            // every waiting block is told once more.
            const auto failure = runJob("feeding a movie's writer", block);
            std::unique_lock<std::mutex> relock(self->mutex_);
            input->requestScheduled_ = false;
            if (failure && !stopped) {
                self->fail(failedByException(*failure));
                self->scheduleRequests(relock);
                return;
            }
            if (stopped) {
                input->requestBlock_ = nullptr;  // told once
                return;
            }
            self->scheduleRequests(relock);
        };
        // (A block that cannot run leaves the input asked: it is not asked again.)
        input->requestQueue_->async(std::move(ask), input->requestFailed_);
    }
}

void MediaWriter::fail(const Error& error) {
    if (!error_) error_ = error;
    status_ = Status::Failed;
    wake_.notify_all();
}

std::optional<Error> MediaWriter::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void MediaWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    // An exception out of the encoding (memory that could not be had) fails the movie as an encoder's error does.
    if (const auto failure = runJob("writing a movie", [&] {
            lock.lock();
            writeSamples(lock);
        })) {
        if (!lock.owns_lock()) lock.lock();
        fail(failedByException(*failure));
    }
    if (status_ != Status::Completed) {
        if (status_ == Status::Writing) status_ = Status::Cancelled;
        if (encoding_ && encoding_->format && encoding_->format->pb) avio_closep(&encoding_->format->pb);
        ::unlink(path_.c_str());
        scheduleRequests(lock);
    }
    encoding_.reset();
    auto completions = std::move(completions_);
    completions_.clear();
    lock.unlock();
    for (auto& completion : completions)
        if (completion) runJob("a movie's completion", completion);
}

// The samples written as they come, until the movie is finished, fails or is stopped (the lock held at the end).
void MediaWriter::writeSamples(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (stop_ || status_ != Status::Writing) break;
        // The queued sample that comes first in time.
        MediaWriterInput* next = nullptr;
        double nextTime = 0;
        for (MediaWriterInput* input : {video_.get(), audio_.get()}) {
            if (!input) continue;
            const bool empty = input->kind_ == MediaWriterInput::Kind::Video ? input->frames_.empty()
                                                                             : input->buffers_.empty();
            if (empty) continue;
            const double t = input->kind_ == MediaWriterInput::Kind::Video ? input->frames_.front().time.seconds()
                                                                           : input->buffers_.front().time.seconds();
            if (!next || t < nextTime) next = input, nextTime = t;
        }
        if (next) {
            int r = 0;
            if (next->kind_ == MediaWriterInput::Kind::Video) {
                VideoFrame frame = std::move(next->frames_.front());
                next->frames_.pop_front();
                scheduleRequests(lock);
                lock.unlock();
                r = encoding_->encodeVideo(frame, sessionStart_);
                recycleFrameBuffer(std::move(frame.bgra));
            } else {
                AudioBuffer buffer = std::move(next->buffers_.front());
                next->buffers_.pop_front();
                scheduleRequests(lock);
                lock.unlock();
                r = encoding_->encodeAudio(buffer, sessionStart_);
            }
            lock.lock();
            if (r < 0) {
                Error error = mediaError(MediaErrorDecodeFailed, "The movie could not be encoded.", r);
                if (r == AVERROR(ENOMEM)) error.failureReason = shortageReason(true);
                fail(error);
                scheduleRequests(lock);
            }
            continue;
        }
        const bool allFinished = (!video_ || video_->finished_) && (!audio_ || audio_->finished_);
        if (finishRequested_ && allFinished) {
            lock.unlock();
            const int r = encoding_->finish();
            lock.lock();
            if (r < 0)
                fail(mediaError(MediaErrorDecodeFailed, "The movie could not be written.", r));
            else
                status_ = Status::Completed;
            break;
        }
        wake_.wait(lock);
    }
}

void MediaWriter::finishWriting(std::function<void()> completion) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (status_ != Status::Writing) {
        lock.unlock();
        if (completion) completion();
        return;
    }
    finishRequested_ = true;
    completions_.push_back(std::move(completion));
    wake_.notify_all();
}

void MediaWriter::cancelWriting() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == Status::Completed || status_ == Status::Cancelled) return;
        stop_ = true;
        if (status_ == Status::Writing || status_ == Status::Unknown) status_ = Status::Cancelled;
        wake_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    ::unlink(path_.c_str());
}

}  // namespace fm
