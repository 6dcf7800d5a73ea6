// Still images decoded from memory: JPEG, TIFF, GIF and BMP through FFmpeg, PNG through the graphics layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "platform/media/MediaFFmpeg.h"
#include "platform/media/MediaFileType.h"

namespace fm {

using namespace media_detail;

namespace {

// The one demuxer allowed for each still format, chosen from the content, never from the name.
const char* demuxerForType(const std::string& type) {
    // The type comes from typeIdentifierForContent in decodeStill, so a renamed file still gets
    // the demuxer its bytes call for.
    if (type == "public.jpeg") return "jpeg_pipe";
    if (type == "public.tiff") return "tiff_pipe";
    if (type == "com.compuserve.gif") return "gif";
    if (type == "public.bmp") return "bmp_pipe";
    return nullptr;
}

// A read position over the caller's bytes; pos never passes length.
struct MemoryReader {
    const uint8_t* bytes;
    size_t length;
    size_t pos = 0;
};

// AVIO read callback: copies up to size bytes from pos and advances it, answering AVERROR_EOF
// rather than zero once every byte has been read.
int readMemory(void* opaque, uint8_t* buf, int size) {
    auto* m = static_cast<MemoryReader*>(opaque);
    size_t left = m->length - m->pos;
    if (left == 0) return AVERROR_EOF;
    size_t n = std::min(left, size_t(size));
    std::memcpy(buf, m->bytes + m->pos, n);
    m->pos += n;
    return int(n);
}

// AVIO seek callback: AVSEEK_SIZE asks only for the total length, and the force flag is masked
// off. A target outside 0..length fails with EINVAL and leaves pos as it was; with length 100 and
// pos 40, SEEK_CUR by 70 gives 110 and fails.
int64_t seekMemory(void* opaque, int64_t offset, int whence) {
    auto* m = static_cast<MemoryReader*>(opaque);
    if (whence & AVSEEK_SIZE) return int64_t(m->length);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = int64_t(m->pos); break;
    case SEEK_END: base = int64_t(m->length); break;
    default: return AVERROR(EINVAL);
    }
    int64_t target = base + offset;
    if (target < 0 || target > int64_t(m->length)) return AVERROR(EINVAL);
    m->pos = size_t(target);
    return target;
}

// A demuxer over custom I/O; the I/O context and its buffer are ours to free.
struct MemoryInput {
    AVFormatContext* fmt = nullptr;
    AVIOContext* io = nullptr;
    // Closing the input leaves custom I/O alone, so the I/O buffer, which may have been replaced
    // during reading, is freed through io->buffer before the context.
    ~MemoryInput() {
        avformat_close_input(&fmt);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

// The decoder's frames, with a refusal of their memory noted: some decoders answer it with an error of their own
// (the JPEG decoder's -1), which would pass for damaged data.
int getBufferNotingShortage(AVCodecContext* ctx, AVFrame* frame, int flags) {
    // Allocation stays FFmpeg's own; only ENOMEM is noted, in the bool that ctx->opaque points to.
    const int r = avcodec_default_get_buffer2(ctx, frame, flags);
    if (r == AVERROR(ENOMEM)) *static_cast<bool*>(ctx->opaque) = true;
    return r;
}

}  // namespace

// Reads width and height from a JPEG's first frame header without decoding, walking the markers
// after the start-of-image bytes 0xFF 0xD8. Returns none when a marker is malformed or cut short,
// or when the scan or the end comes before a frame header.
std::optional<std::pair<uint32_t, uint32_t>> jpegPixelSize(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    size_t at = 2;
    while (at + 1 < bytes.size()) {
        if (bytes[at] != 0xFF) return std::nullopt;  // not a marker where one must be
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        at += 2;
        // Standalone and restart markers carry no length field.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // the end, or the scan, before a frame
        if (at + 2 > bytes.size()) return std::nullopt;
        // A big-endian length that counts its own two bytes, so at += length skips the whole
        // segment.
        const size_t length = size_t(bytes[at]) << 8 | bytes[at + 1];
        if (length < 2) return std::nullopt;
        // Start-of-frame markers run from C0 to CF; C4, C8 and CC in that range are not frame
        // headers.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || at + 7 > bytes.size()) return std::nullopt;
            // After the length come one precision byte, then height and width, each big-endian.
            // Example: the bytes 01 E0 02 80 give height 480 and width 640.
            const uint32_t height = uint32_t(bytes[at + 3]) << 8 | bytes[at + 4];
            const uint32_t width = uint32_t(bytes[at + 5]) << 8 | bytes[at + 6];
            return std::make_pair(width, height);
        }
        at += length;
    }
    return std::nullopt;
}

namespace {

// Decodes the first picture in the bytes: PNG through decodePNG, and the four other formats
// through their FFmpeg demuxer over an in-memory reader. For PNG and JPEG the pixel count is
// refused from the header before decoding; maxPixels also goes to openDecoder and frameToRGBA.
Expected<Bitmap> decodeStill(const uint8_t* bytes, size_t length, int64_t maxPixels) {
    if (!bytes || length == 0) return mediaError(MediaErrorFormatNotSupported, "The data is empty.");
    if (length > kMaxStillImageFileBytes) return mediaError(MediaErrorTooLarge, "The image file is too large.");
    std::string type = typeIdentifierForContent(bytes, length);
    if (type == "public.png") {
        // PNG goes through the graphics layer's reader, the same one that reads PNG bytes from documents, so a
        // picture decodes to the same pixels whichever way it arrives.
        std::span<const uint8_t> data(bytes, length);
        // Checked from the header, so an oversized picture is refused before decoding starts.
        if (auto size = pngPixelSize(data); size && int64_t(size->first) * size->second > maxPixels)
            return mediaError(MediaErrorTooLarge, "The picture is too large.");
        bool outOfMemory = false;
        auto png = decodePNG(data, nullptr, &outOfMemory);
        // An allocation failure is reported as out of memory rather than as damaged data.
        if (!png && outOfMemory) return mediaError(MediaErrorOutOfMemory, "Out of memory.");
        if (!png) return mediaError(MediaErrorDecodeFailed, "The image could not be decoded.");
        return std::move(*png);
    }
    if (type == "public.jpeg")
        if (auto size = jpegPixelSize({bytes, length}); size && int64_t(size->first) * size->second > maxPixels)
            return mediaError(MediaErrorTooLarge, "The picture is too large.");
    const char* demuxer = demuxerForType(type);
    if (!demuxer) return mediaError(MediaErrorFormatNotSupported, "The data is not a supported image.");
    const AVInputFormat* ifmt = av_find_input_format(demuxer);
    if (!ifmt) return mediaError(MediaErrorFormatNotSupported, "The image format is not available.");

    MemoryReader reader{bytes, length};
    MemoryInput in;
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) return mediaError(MediaErrorOutOfMemory, "Out of memory.");
    // A write flag of 0 means the context only reads, through readMemory and seekMemory. reader is
    // declared before in, so it outlives the demuxer that reads it.
    in.io = avio_alloc_context(buffer, kBufferSize, 0, &reader, readMemory, nullptr, seekMemory);
    if (!in.io) {
        // Until the context exists, the buffer is owned here.
        av_free(buffer);
        return mediaError(MediaErrorOutOfMemory, "Out of memory.");
    }
    in.fmt = avformat_alloc_context();
    if (!in.fmt) return mediaError(MediaErrorOutOfMemory, "Out of memory.");
    in.fmt->pb = in.io;
    // Marks the I/O as the caller's, so opening and closing the input leave in.io for MemoryInput
    // to free.
    in.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context and sets fmt to null, so MemoryInput closes
    // nothing twice.
    int r = avformat_open_input(&in.fmt, "", ifmt, nullptr);
    if (r < 0) return decodeError("The image could not be read.", r);
    if (in.fmt->nb_streams < 1) return mediaError(MediaErrorDecodeFailed, "The image has no picture.");
    AVStream* st = in.fmt->streams[0];
    auto dec = openDecoder(st, maxPixels);
    if (!dec) return dec.error();
    AVCodecContext* ctx = dec->get();
    bool memoryShort = false;  // a frame or a packet met too little memory: the data may decode another time
    ctx->opaque = &memoryShort;
    ctx->get_buffer2 = getBufferNotingShortage;

    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!frame || !pkt) return mediaError(MediaErrorOutOfMemory, "Out of memory.");
    bool got = false;
    int lastErr = 0;
    // Feed packets until the first picture comes out; cap the packets read so damaged data cannot spin.
    for (int packets = 0; !got && packets < 4096; ++packets) {
        r = av_read_frame(in.fmt, pkt.get());
        if (r < 0) {
            lastErr = r;
            memoryShort = memoryShort || r == AVERROR(ENOMEM);
            break;
        }
        if (pkt->stream_index == st->index) {
            r = avcodec_send_packet(ctx, pkt.get());
            // EAGAIN only means the decoder wants its output read first, which the receive below
            // does.
            if (r < 0 && r != AVERROR(EAGAIN)) lastErr = r;
            if (r == AVERROR(ENOMEM)) memoryShort = true;
            r = avcodec_receive_frame(ctx, frame.get());
            if (r >= 0) got = true;
            if (r == AVERROR(ENOMEM)) memoryShort = true;
        }
        av_packet_unref(pkt.get());
    }
    // No picture came from the packets: a null packet flushes the decoder, so that one holding
    // back a frame hands it out.
    if (!got) {
        avcodec_send_packet(ctx, nullptr);
        if (avcodec_receive_frame(ctx, frame.get()) >= 0) got = true;
    }
    // A memory shortage anywhere outweighs the last error, so a decoder's own error code under
    // ENOMEM still reads as out of memory.
    if (!got) return decodeError("The image could not be decoded.", memoryShort ? AVERROR(ENOMEM) : lastErr);
    auto px = frameToRGBA(frame.get(), maxPixels);
    if (!px) return px.error();
    return toBitmap(std::move(*px));
}

}  // namespace

// Makes sure FFmpeg is initialised, and turns allocation exceptions raised while decoding into
// out-of-memory errors instead of letting them escape.
Expected<Bitmap> decodeStillImageData(const uint8_t* bytes, size_t length, int64_t maxPixels) {
    initFFmpeg();
    try {
        return decodeStill(bytes, length, maxPixels);
    } catch (const std::bad_alloc&) {  // the picture's pixels, or FFmpeg's frame copied out
        return mediaError(MediaErrorOutOfMemory, "Out of memory.");
    } catch (const std::length_error&) {
        return mediaError(MediaErrorOutOfMemory, "Out of memory.");
    }
}

// Reads a whole regular file of at most kMaxStillImageFileBytes. A read error, or a file that
// shrank, leaves only the bytes read so far.
Expected<std::vector<uint8_t>> readStillImageFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return mediaError(MediaErrorCannotOpen, "The file could not be opened.", AVERROR(errno));
    struct stat st {};
    // Directories, devices and pipes are refused, since their size cannot bound the read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return mediaError(MediaErrorCannotOpen, "The file is not a regular file.");
    }
    if (uint64_t(st.st_size) > kMaxStillImageFileBytes) {
        ::close(fd);
        return mediaError(MediaErrorTooLarge, "The image file is too large.");
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // Interrupted reads are retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

Expected<Bitmap> decodeStillImageFile(const std::string& path) {
    auto bytes = readStillImageFile(path);
    if (!bytes) return bytes.error();
    return decodeStillImageData(bytes->data(), bytes->size());
}

}  // namespace fm
