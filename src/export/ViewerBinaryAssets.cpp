// Section 7 of the viewer binary: every asset a layer uses, once, in the order the layers first used it.
// Pictures are stored as PNG, scaled to at most three times their largest display size; video and audio as MP4
// files, copied when they already suit the viewer and converted otherwise. Video assets carry their still too.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <new>

#include "export/MediaTranscode.h"
#include "export/ViewerBinaryInternal.h"
#include "model/FMImage.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UUID.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "platform/net/URL.h"

namespace fm::viewer_binary {

namespace {

constexpr double kOversampling = 3;
constexpr float kMaxBitsPerPixelPerFrame = 0.08f;
constexpr double kMaxAudioBitRate = 128000;
constexpr size_t kCopyBufferSize = 1000000;
constexpr double kWaitSlice = 2;  // seconds

// A size component, truncated, at least 1 and at most what a uint32 holds.
uint32_t sizeComponent(double pixels, double bound) {
    const double v = std::max(std::min(pixels, bound), 1.0);
    return v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

// The orientation code of a track's transform; 0 for a transform that is not a right-angle turn.
int orientationOfTransform(const CGAffineTransform& t) {
    if (t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1) return 1;
    if (t.a == 0 && t.b == 1 && t.c == -1 && t.d == 0) return 6;
    if (t.a == 0 && t.b == -1 && t.c == 1 && t.d == 0) return 8;
    if (t.a == -1 && t.b == 0 && t.c == 0 && t.d == -1) return 3;
    return 0;
}

// What the viewer gets of a video or audio asset: the source as it is, or a conversion with these settings.
struct MediaPlan {
    bool convert = false;
    int orientation = 1;
    double bitRate = 0;
    int width = 0, height = 0;
};

std::optional<MediaPlan> planMedia(MediaAsset& asset, uint32_t targetWidth, uint32_t targetHeight, std::string* why) {
    MediaPlan plan;
    const auto audio = asset.tracksWithMediaType(MediaType::Audio);
    const auto video = asset.tracksWithMediaType(MediaType::Video);
    const bool audioNeeds = !audio.empty() &&
                            (audio.front().codec != "aac " || audio.front().estimatedDataRate > kMaxAudioBitRate);
    if (video.empty()) {
        plan.convert = audioNeeds;
        return plan;
    }
    const MediaTrack& track = video.front();
    plan.orientation = orientationOfTransform(track.preferredTransform);
    if (plan.orientation == 0) {
        *why = localized("its video is turned by other than a right angle");
        return std::nullopt;
    }
    const double nw = track.naturalSize.width, nh = track.naturalSize.height;
    // The target is upright; so is the output. A quarter turn makes the encoded width the upright height.
    const bool quarter = plan.orientation == 6 || plan.orientation == 8;
    const double uw = quarter ? nh : nw, uh = quarter ? nw : nh;
    const float fps = float(track.nominalFrameRate);
    const double r = track.estimatedDataRate;
    const double bitsPerPixelPerFrame = std::min(r / (double(fps) * nw * nh), double(kMaxBitsPerPixelPerFrame));
    plan.width = int(std::min<double>(targetWidth, uw));
    plan.height = int(std::min<double>(targetHeight, uh));
    plan.bitRate = double(float(int64_t(plan.width) * plan.height) * fps) * bitsPerPixelPerFrame;
    const bool identity = track.preferredTransform == CGAffineTransformIdentity;
    // The tolerance keeps the rounding of the division and product above from converting a file that is
    // exactly at its own rate.
    plan.convert = audioNeeds || track.codec != "avc1" || !identity || r > plan.bitRate * (1 + 1e-9) ||
                   uw != plan.width || uh != plan.height;
    return plan;
}

// Runs the conversion and waits for it (in slices), passing its progress on. Cancelled, Failed or Done.
Outcome convertMedia(Export& e, size_t index, const std::shared_ptr<MediaAsset>& asset, const MediaPlan& plan,
                     const std::string& destination) {
    struct Shared {
        std::atomic<bool> alpha{false};
        bool ok = false;
        std::optional<Error> failure;
    };
    auto shared = std::make_shared<Shared>();
    // What the converter answers about alpha is known from the probe already: every report says it.
    const auto video = asset->tracksWithMediaType(MediaType::Video);
    shared->alpha = !video.empty() && video.front().hasAlpha;
    std::atomic<bool> privateCancel{false};
    const std::atomic<bool>* cancel = e.cancel ? e.cancel : &privateCancel;
    DispatchGroup group;
    group.enter();
    const std::string plain = format(localized("Asset %lu: Converting to mp4"), index + 1);
    const std::string noAlpha = format(localized("Asset %lu: Converting to mp4  (Alpha channel not supported)"),
                                       index + 1);
    const ExportProgress* progress = e.progress;
    const bool alpha = transcodeMedia(
        asset, destination, cancel, plan.width, plan.height, plan.orientation, plan.bitRate, kMaxAudioBitRate,
        [shared, group](bool ok, const std::optional<Error>& failure) mutable {
            shared->ok = ok;
            shared->failure = failure;
            group.leave();
        },
        [shared, progress, plain, noAlpha](double fraction) {
            if (*progress) (*progress)(shared->alpha ? noAlpha : plain, fraction);
        });
    if (alpha) shared->alpha = true;
    while (!group.wait(kWaitSlice)) {}
    if (shared->ok) return Outcome::Done;
    ::unlink(destination.c_str());
    if (cancel->load()) return Outcome::Cancelled;
    const std::string reason = shared->failure ? shared->failure->failureReason.empty() ? shared->failure->description
                                                                                        : shared->failure->failureReason
                                               : std::string();
    return e.fail(format(localized("Asset %lu could not be converted: %@"), index + 1, reason));
}

// Writes a file's length and bytes through the copy buffer.
Outcome copyFile(Export& e, size_t index, const std::string& path, std::vector<uint8_t>& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return e.fail(format(localized("The media of asset %lu cannot be read."), index + 1));
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return e.fail(format(localized("The media of asset %lu cannot be read."), index + 1));
    }
    if (uint64_t(size) > e.limits().maxBlobBytes) {
        ::close(fd);
        return e.fail(format(localized("The media of asset %lu is larger than the %llu bytes the file can hold."),
                             index + 1, (unsigned long long)e.limits().maxBlobBytes));
    }
    e.out->u32(uint32_t(size));
    uint64_t copied = 0;
    while (copied < uint64_t(size)) {
        const ssize_t n = ::read(fd, buffer.data(), std::min<uint64_t>(buffer.size(), uint64_t(size) - copied));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!e.out->writeDirect(buffer.data(), size_t(n))) {
            ::close(fd);
            return e.writeFailed(e.out->failure());
        }
        copied += uint64_t(n);
    }
    ::close(fd);
    if (copied != uint64_t(size))  // the file shrank or could not be read to its end: its length is already written
        return e.fail(format(localized("The media of asset %lu cannot be read."), index + 1));
    return Outcome::Done;
}

}  // namespace

Outcome writeAssets(Export& e) {
    ByteWriter& out = *e.out;
    out.u16(uint16_t(e.assets.size()));
    std::vector<uint8_t> copyBuffer;
    const double count = double(e.assets.size());
    for (size_t i = 0; i < e.assets.size(); ++i) {
        if (e.cancelledAt(ExportCheckpoint::BeforeAsset)) return Outcome::Cancelled;
        const FMImage& image = *e.assets[i];
        const uint8_t type = image.type();
        const double pw = image.pixelSize().width, ph = image.pixelSize().height;
        const double W = std::ceil(e.displaySizes[i].first), H = std::ceil(e.displaySizes[i].second);
        const uint32_t displayWidth = sizeComponent(pw, W), displayHeight = sizeComponent(ph, H);
        const uint32_t targetWidth = sizeComponent(pw, kOversampling * W),
                       targetHeight = sizeComponent(ph, kOversampling * H);
        out.u8(type);
        if (type == FMImageTypeImage) {
            e.report(format(localized("Asset %lu: Exporting"), i + 1), double(i) / count);
            out.u32(displayWidth);
            out.u32(displayHeight);
            // (A picture whose decode, scaling or encoding finds too little memory throws: the export fails with that
            // reason, rather than storing the picture as one that does not decode.)
            std::optional<std::vector<uint8_t>> png;
            if (image.hasBitmap() && (pw > targetWidth || ph > targetHeight)) {
                const CGImageRef picture = image.CGImage();  // decoded for this alone
                if (picture) png = encodePNG(scaleBitmap(*picture, int(targetWidth), int(targetHeight)));
                if (picture && !png) throw std::bad_alloc();  // a picture at hand fails to encode only so
            } else {
                png = image.pngData();
            }
            if (!png || png->empty())
                return e.fail(format(localized("The picture of asset %lu cannot be stored."), i + 1));
            if (png->size() > e.limits().maxBlobBytes)
                return e.fail(
                    format(localized("The picture of asset %lu is larger than the %llu bytes the file can hold."),
                           i + 1, (unsigned long long)e.limits().maxBlobBytes));
            out.u32(uint32_t(png->size()));
            out.bytes(png->data(), png->size());
            if (!out.flushIfLarge()) return e.writeFailed(out.failure());
            continue;
        }
        if (type != FMImageTypeVideo && type != FMImageTypeAudio)
            return e.fail(format(localized("Asset %lu is of an unknown kind."), i + 1));
        if (type == FMImageTypeVideo) {
            const auto still = image.pngData();
            const size_t length = still ? still->size() : 0;
            if (length > e.limits().maxBlobBytes)
                return e.fail(
                    format(localized("The picture of asset %lu is larger than the %llu bytes the file can hold."),
                           i + 1, (unsigned long long)e.limits().maxBlobBytes));
            out.u32(uint32_t(length));
            if (length) out.bytes(still->data(), length);
        }
        const std::string source = URL::filePathOf(image.mediaURL());
        const auto asset = image.mediaAsset();
        if (source.empty() || !asset || asset->load() != MediaAsset::Status::Loaded)
            return e.fail(format(localized("The media of asset %lu cannot be read."), i + 1));
        std::string why;
        const auto plan = planMedia(*asset, targetWidth, targetHeight, &why);
        if (!plan) return e.fail(format(localized("Asset %lu cannot be stored: %@."), i + 1, why));
        std::string converted;
        if (plan->convert) {
            converted = files::appendingPathComponent(files::temporaryDirectory(), UUID::random().string());
            const Outcome outcome = convertMedia(e, i, asset, *plan, converted);
            if (outcome != Outcome::Done) return outcome;
        }
        Outcome outcome = Outcome::Done;
        if (!(e.cancel && e.cancel->load())) {
            out.f64(asset->duration().seconds());
            if (copyBuffer.empty()) copyBuffer.resize(kCopyBufferSize);
            outcome = copyFile(e, i, converted.empty() ? source : converted, copyBuffer);
        }
        if (!converted.empty()) ::unlink(converted.c_str());
        if (outcome != Outcome::Done) return outcome;
        if (e.cancelledAt(ExportCheckpoint::AfterAssetMedia)) return Outcome::Cancelled;
    }
    return Outcome::Done;
}

}  // namespace fm::viewer_binary
