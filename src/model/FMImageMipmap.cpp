// Mipmap chains and the largest-opaque-rectangle analysis of FMImage.
#include <algorithm>
#include <cmath>

#include "model/FMImage.h"
#include "model/FMImageInternal.h"
#include "util/OpaqueRect.h"

namespace fm {

using namespace image_detail;

namespace {

// The concurrent "Mipmap Queue", made on the first request.
std::mutex g_queueMutex;
DispatchQueuePtr g_mipmapQueue;

DispatchQueuePtr mipmapQueue(bool create) {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (!g_mipmapQueue && create) g_mipmapQueue = makeConcurrentQueue("Mipmap Queue");
    return g_mipmapQueue;
}

CGImageRef entryForLevel(const std::vector<CGImageRef>& chain, int level) {
    if (chain.empty()) return nullptr;
    return chain[std::min<size_t>(size_t(level), chain.size() - 1)];
}

}  // namespace

namespace image_detail {

std::vector<CGImageRef> makeMipmapChain(const CGImageRef& bitmap) {
    std::vector<CGImageRef> chain;
    if (!bitmap || bitmap->empty()) return chain;
    chain.push_back(bitmap);
    const double w = bitmap->width, h = bitmap->height;
    CGImageRef previous = bitmap;
    for (int n = 1; previous->width > 1 && previous->height > 1 && n < 63; ++n) {
        double div = std::ldexp(1.0, n);
        int lw = int(std::ceil(w / div)), lh = int(std::ceil(h / div));
        CGImageRef level = makeImage(scaleBitmap(*previous, lw, lh));
        chain.push_back(level);
        previous = level;
    }
    return chain;
}

}  // namespace image_detail

int FMImage::mipmapLevelForSize(CGSize size) const {
    CGSize px = pixelSize();
    double rx = px.width / std::max(size.width, 1.0);
    double ry = px.height / std::max(size.height, 1.0);
    double r = std::min(rx, ry);
    if (!(r > 1)) return 0;  // also NaN and a missing bitmap
    double level = std::floor(std::log2(r));
    return level > 62 ? 62 : int(level);
}

void FMImage::mipmapImageAtLevel(int level, MipmapCallback callback) {
    auto deliver = [](const MipmapCallback& cb, const CGImageRef& image) {
        if (cb) cb(image);
    };
    if (level <= 0) {
        deliver(callback, content_->bitmap);
        return;
    }
    std::shared_ptr<Content> content = content_;
    std::unique_lock<std::mutex> lock(content->mutex);
    switch (content->mipmapState) {
        case Content::MipmapState::Finished: {
            CGImageRef image = entryForLevel(content->mipmaps, level);
            lock.unlock();
            deliver(callback, image);
            return;
        }
        case Content::MipmapState::Running: {
            lock.unlock();
            // Ask again once the queue has run what is ahead of this task (behind a barrier: every chain
            // submitted before it).
            auto self = std::static_pointer_cast<FMImage>(shared_from_this());
            mipmapQueue(true)->async([self, level, callback = std::move(callback)]() mutable {
                mainQueue().async([self, level, callback = std::move(callback)]() mutable {
                    self->mipmapImageAtLevel(level, std::move(callback));
                });
            });
            return;
        }
        case Content::MipmapState::NotStarted: {
            content->mipmapState = Content::MipmapState::Running;
            lock.unlock();
            mipmapQueue(true)->async([content, level, callback = std::move(callback)]() mutable {
                auto chain = makeMipmapChain(content->bitmap);
                mainQueue().async([content, level, callback = std::move(callback), chain = std::move(chain)] {
                    CGImageRef image;
                    {
                        std::lock_guard<std::mutex> lock(content->mutex);
                        content->mipmaps = chain;
                        content->mipmapState = Content::MipmapState::Finished;
                        image = entryForLevel(content->mipmaps, level);
                    }
                    if (callback) callback(image);
                });
            });
            return;
        }
    }
}

void FMImage::addRequestBarrier() {
    if (auto queue = mipmapQueue(false)) queue->barrierAsync([] {});
}

CGImageRef FMImage::sync_mipmapImageForSize(CGSize size) {
    int level = mipmapLevelForSize(size);
    if (level <= 0) return content_->bitmap;
    if (isMainThread()) {
        // The main loop delivers requests, so waiting here would never end: answer from the finished chain,
        // or make one now.
        {
            std::lock_guard<std::mutex> lock(content_->mutex);
            if (content_->mipmapState == Content::MipmapState::Finished)
                return entryForLevel(content_->mipmaps, level);
        }
        return entryForLevel(makeMipmapChain(content_->bitmap), level);
    }
    struct Result {
        DispatchSemaphore done;
        CGImageRef image;
    };
    auto result = std::make_shared<Result>();
    auto self = std::static_pointer_cast<FMImage>(shared_from_this());
    mainQueue().async([self, level, result] {
        self->mipmapImageAtLevel(level, [result](const CGImageRef& image) {
            result->image = image;
            result->done.signal();
        });
    });
    result->done.wait();
    return result->image;
}

// ---------------------------------------------------------------------------------------------------------
// Largest opaque rectangle

CGRect FMImage::opaqueRect() const {
    std::lock_guard<std::mutex> lock(content_->mutex);
    return content_->opaqueRect;
}

void FMImage::setOpaqueRect(const CGRect& rect) {
    std::lock_guard<std::mutex> lock(content_->mutex);
    content_->opaqueRect = rect;
}

CGRect FMImage::maxOpaqueRect() const {
    std::shared_ptr<Content> content = content_;
    std::lock_guard<std::mutex> lock(content->mutex);
    if (CGRectIsNull(content->opaqueRect)) {
        content->opaqueRect = CGRectZero;  // the analysis runs once
        if (content->bitmap) {
            globalQueue(QueuePriority::Default).async([content] {
                const Bitmap& b = *content->bitmap;
                std::vector<uint8_t> pixels = b.tightBytes();
                Rect2 r = largest_opaque_rectangle(pixels.data(), b.width, b.height);
                std::lock_guard<std::mutex> lock(content->mutex);
                content->opaqueRect = CGRectMake(r.origin.x, r.origin.y, r.size.width, r.size.height);
            });
        }
    }
    return content->opaqueRect;
}

Rect2 FMImage::maxOpaqueFMRect() const {
    CGRect r = maxOpaqueRect();
    return rect2(float(r.origin.x), float(r.origin.y), float(r.size.width), float(r.size.height));
}

}  // namespace fm
