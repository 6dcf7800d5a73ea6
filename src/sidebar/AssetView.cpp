/*
 * The inspector's media well: it paints the asset (a checkerboard behind a picture scaled to cover
 * the well, a centred audio symbol, or a diagonal line when empty) beside a chevron strip, and on
 * a left press builds and pops up its menu. Every way a new asset arrives (the file dialog or its
 * test hook, a drop, a paste, cut or delete) ends in _setAssetAndNotifyTarget, which ignores the
 * same pointer and otherwise shows it and calls the action. Pictures come per mipmap level through
 * pictureForWell, which caches the last one with its asset and level and lets only one fetch run
 * at a time. A paste is answered later and is checked against the layers shown when it was chosen,
 * held as weak pointers, to decide whether the well takes it, pastedForOthers_ gets it, or it is
 * dropped.
 */
#include "sidebar/AssetView.h"

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSlider>
#include <QUrl>
#include <QWidgetAction>

#include <cmath>
#include <optional>
#include <vector>

#include "editing/LayerEditing.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/media/MediaFileType.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ClipboardFetch.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/PasteReader.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/PresentationLayer.h"

namespace fm {

namespace {

// A function-local static, so the hook exists before first use; when it holds a function,
// selectAsset calls it instead of showing the file dialog.
std::function<std::string()>& openPanelHook() {
    static std::function<std::string()> hook;
    return hook;
}

// A 12 x 12 grey note glyph on transparency: an oval head at the lower left, a stem and a flag.
// paintEvent builds it once and keeps it.
QPixmap audioSymbol() {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(110, 110, 110));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(1, 7, 4.5, 4));
    p.drawRect(QRectF(4.5, 1.5, 1.2, 7.5));
    p.drawRect(QRectF(4.5, 1.5, 5, 1.5));
    return pixmap;
}

// A slider item of the menu: 200 x 30, 0..1, reporting only when released.
QWidgetAction* sliderItem(QMenu* menu, const QString& title, double value, std::function<void(double)> changed) {
    // The QWidgetAction is parented to the menu, so the slider goes away with the menu.
    auto* action = new QWidgetAction(menu);
    action->setText(title);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setFixedSize(200, 30);
    // The integer range gives steps of 1/10000 of the 0..1 value: 0.37 becomes 3700 here and 3700
    // / 10000.0 = 0.37 going back.
    slider->setRange(0, 10000);
    slider->setValue(static_cast<int>(std::lround(value * 10000)));
    // With tracking off, valueChanged fires on release rather than on every step of a drag, so the
    // delegate gets one value per gesture.
    slider->setTracking(false);
    QObject::connect(slider, &QSlider::valueChanged, menu, [changed](int v) { changed(v / 10000.0); });
    action->setDefaultWidget(slider);
    return action;
}

// What the well takes of the clipboard: files and the first picture or sound, each picture checked.
PasteKinds assetPasteKinds() {
    // readClipboardForPaste in paste() takes these kinds; the byte limit and the picture check
    // come from the shared paste helpers.
    PasteKinds kinds;
    kinds.mostMediaBytes = mostPastedMediaBytes();
    kinds.check = checkPastedPicture;
    return kinds;
}

// Whether Paste is offered. Another program is not asked what it holds (it may be slow to answer): while one holds
// the clipboard, Paste is offered; this program's own clipboard is looked at.
bool clipboardOffersAsset() {
    // The answer is true at once when another program owns the clipboard. Otherwise only a local
    // image or a local-file URL counts; text or remote URLs leave Paste out of the menu.
    if (ClipboardFetch::anotherProgramHoldsTheClipboard()) return true;
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data) return false;
    if (data->hasImage()) return true;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return true;
    return false;
}

}  // namespace

// An empty function brings the real dialog back.
void AssetView::setOpenPanelForTesting(std::function<std::string()> panel) { openPanelHook() = std::move(panel); }

AssetView::AssetView(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    setFocusPolicy(Qt::NoFocus);
}

// No action is sent here; the repaint goes through pictureForWell, which may start a fetch for the
// new asset.
void AssetView::setAsset(const FMImagePtr& asset) {
    asset_ = asset;
    update();
}

// The level is chosen from the pixel size paintEvent asks for. A cache hit returns at once.
// Otherwise one fetch starts unless one is already running; its callback is guarded by a QPointer
// because the well may be gone when it answers. A second asset change during a fetch is caught in
// the callback, whose repaint starts the next fetch.
CGImageRef AssetView::pictureForWell(CGSize pixels) {
    const int level = asset_->mipmapLevelForSize(pixels);
    if (shownAsset_ == asset_ && shownLevel_ == level) return shown_;
    if (!fetching_) {
        fetching_ = true;
        QPointer<AssetView> self(this);
        asset_->mipmapImageAtLevel(level, [self, asked = asset_, level](const CGImageRef& picture) {
            if (!self) return;
            self->fetching_ = false;
            // The picture belongs to an asset the well no longer shows: it is thrown away, and the
            // repaint asks for the current asset's picture.
            if (self->asset_ != asked) return self->update();  // the asset changed meanwhile: fetch its own
            // Without update() no repaint is forced here, so nothing loops on a failing fetch. An
            // asset with no bitmap instead stores the null picture as shown, and later paints get
            // that null from the cache without fetching again.
            if (!picture && asked->hasBitmap()) return;  // not made (memory short for it): asked for at the next paint
            self->shown_ = picture;
            self->shownAsset_ = asked;
            self->shownLevel_ = level;
            self->update();
        });
    }
    // Meanwhile a picture of the same asset at another level is drawn scaled; for a different
    // asset nothing is returned, and paintEvent draws only the checkerboard.
    return shownAsset_ == asset_ ? shown_ : nullptr;
}

// Shared pointers are compared by identity, so the same asset sent twice, or nullptr on an empty
// well, sends no action.
void AssetView::_setAssetAndNotifyTarget(const FMImagePtr& asset) {
    if (asset == asset_) return;
    setAsset(asset);
    if (action_) action_(this);
}

// The menu is parented to the well, and performClick deletes it when it closes. The playback group
// appears only for a video or audio asset when a delegate is set, Cut and Copy only when there is
// an asset, and Paste only when clipboardOffersAsset says so.
QMenu* AssetView::makeMenu() {
    auto* menu = new QMenu("Image Menu", this);
    auto inert = [menu](const QString& title) { menu->addAction(title)->setEnabled(false); };
    if (asset_) {
        std::string original = asset_->originalURL();
        if (!original.empty()) {
            // The file name comes from the decoded path when the URL parses, else from the raw
            // string.
            const auto url = URL::parse(original);
            inert(QString::fromStdString(files::lastPathComponent(url ? url->decodedPath() : original)));
        }
        if (asset_->hasBitmap()) {
            // Pixels are points times scale: 100 x 50 points at scale 2 give "200x100 pixels".
            CGSize points = asset_->pointSize();
            double scale = asset_->scale();
            inert(
                QString("%1x%2 pixels").arg(std::lround(points.width * scale)).arg(std::lround(points.height * scale)));
        }
    }
    connect(menu->addAction("Choose Media..."), &QAction::triggered, this, [this] { selectAsset(); });
    menu->addSeparator();
    if (asset_ && asset_->isVideoOrAudio() && playbackDelegate_) {
        // The loop and paused states are read once, so the check marks show the state at the time
        // the menu was built. Each item of a pair only sets its own state; the pairs are not
        // grouped.
        AssetPlaybackDelegate* delegate = playbackDelegate_;
        bool loops = delegate->assetLoops(), paused = delegate->assetPaused();
        QAction* loop = menu->addAction("Loop Forever");
        loop->setCheckable(true);
        loop->setChecked(loops);
        connect(loop, &QAction::triggered, this, [delegate] { delegate->setAssetToLoop(true); });
        QAction* once = menu->addAction("Play Once");
        once->setCheckable(true);
        once->setChecked(!loops);
        connect(once, &QAction::triggered, this, [delegate] { delegate->setAssetToLoop(false); });
        menu->addSeparator();
        QAction* playing = menu->addAction("Playing");
        playing->setCheckable(true);
        playing->setChecked(!paused);
        connect(playing, &QAction::triggered, this, [delegate] { delegate->setAssetPaused(false); });
        QAction* pausedItem = menu->addAction("Paused");
        pausedItem->setCheckable(true);
        pausedItem->setChecked(paused);
        connect(pausedItem, &QAction::triggered, this, [delegate] { delegate->setAssetPaused(true); });
        menu->addSeparator();
        // A disabled title row stands above each slider.
        inert("Volume:");
        menu->addAction(sliderItem(menu, "Volume:", delegate->assetVolume(),
                                   [delegate](double v) { delegate->setAssetVolume(static_cast<float>(v)); }));
        menu->addSeparator();
        inert("Time:");
        menu->addAction(sliderItem(menu, "Time:", delegate->assetPercent(),
                                   [delegate](double v) { delegate->setAssetPercent(static_cast<float>(v)); }));
        menu->addSeparator();
    }
    if (asset_) {
        QAction* cutItem = menu->addAction("Cut");
        cutItem->setShortcut(QKeySequence::Cut);
        // Cut and Paste follow the well's enabled state; Copy stays enabled because it leaves the
        // asset unchanged.
        cutItem->setEnabled(isEnabled());
        connect(cutItem, &QAction::triggered, this, [this] { cut(); });
        QAction* copyItem = menu->addAction("Copy");
        copyItem->setShortcut(QKeySequence::Copy);
        connect(copyItem, &QAction::triggered, this, [this] { copy(); });
    }
    if (clipboardOffersAsset()) {
        QAction* pasteItem = menu->addAction("Paste");
        pasteItem->setShortcut(QKeySequence::Paste);
        pasteItem->setEnabled(isEnabled());
        connect(pasteItem, &QAction::triggered, this, [this] { paste(); });
    }
    return menu;
}

// A disabled well shows no menu. The menu deletes itself when closed and opens at the well's
// bottom-left corner, mapped to global coordinates.
void AssetView::performClick() {
    if (!isEnabled()) return;
    QMenu* menu = makeMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(mapToGlobal(QPoint(0, height())));
}

// Only the left button opens the menu; other buttons do nothing.
void AssetView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) performClick();
}

// The filter lists picture, video and sound extensions. A cancelled dialog gives an empty path,
// and nothing changes.
void AssetView::selectAsset() {
    std::string path;
    if (openPanelHook()) {
        path = openPanelHook()();
    } else {
        path = QFileDialog::getOpenFileName(window(), QString(), QString(),
                                            "Media (*.png *.tif *.tiff *.bmp *.jpg *.jpeg *.gif *.mov *.mp4 *.m4v "
                                            "*.avi *.mp3 *.m4a *.aac *.wav *.aif *.aiff)")
                   .toStdString();
    }
    if (!path.empty()) selectAssetFile(path);
}

// A refusal with a description is shown as an alert; a failure without one stays silent. Only a
// made asset is shown and sent.
void AssetView::selectAssetFile(const std::string& path) {
    Error refusal;
    FMImagePtr asset = FMImage::imageWithURL(URL::fileURLWithPath(path), &refusal);
    if (!asset && !refusal.description.empty())
        showAlertWithTitle(refusal.description, refusal.failureReason, window());
    if (asset) _setAssetAndNotifyTarget(asset);
}

// A temporary file of the asset is copied as a URL if one exists. Only without it are PNG bytes
// made, inside runJob. When neither is available the MIME data is deleted, false comes back and
// the clipboard is left as it was; otherwise the clipboard takes the data.
bool AssetView::copy() {
    if (!asset_) return false;
    auto* data = new QMimeData();
    std::string media = asset_->temporaryFileURL();
    std::optional<std::vector<uint8_t>> png;
    // (A picture whose PNG is still to be made may find too little memory for it: nothing is copied then.)
    if (media.empty()) runJob("copying a picture", [&] { png = asset_->pngData(); });
    if (!media.empty()) {
        data->setUrls({QUrl(QString::fromStdString(media))});
    } else if (png) {
        data->setData("image/png",
                      QByteArray(reinterpret_cast<const char*>(png->data()), static_cast<int>(png->size())));
    } else {
        delete data;
        return false;
    }
    QApplication::clipboard()->setMimeData(data);
    return true;
}

// The well is emptied only after a successful copy, so a cut never loses the asset without putting
// it on the clipboard.
void AssetView::cut() {
    if (isEnabled() && copy()) _setAssetAndNotifyTarget(nullptr);
}

void AssetView::deleteAsset() {
    if (isEnabled()) _setAssetAndNotifyTarget(nullptr);
}

// Only the first item is used. Whether it holds picture data is read before the item is moved into
// the conversion. A paste that fails without a refusal is given one, so the user learns of it; a
// drop (pasted false) that fails that way stays silent.
FMImagePtr AssetView::assetOfItems(std::vector<PasteboardItem> items, bool pasted) {
    if (items.empty()) return nullptr;
    Error refusal;
    const bool pictureData = !items[0].availableTypeFromArray({kUTTypeImage}).empty();
    FMImagePtr asset = imageWithPasteboardItem(std::move(items[0]), &refusal);  // the picture's bytes move
    if (!asset && refusal.description.empty() && pasted && pictureData) {
        logLine("paste: the clipboard's picture could not be read");
        refusal = pastedPictureUnreadableError();
    }
    if (!asset && !refusal.description.empty())
        showAlertWithTitle(refusal.description, refusal.failureReason, window());
    return asset;
}

// Weak pointers: the well keeps no layer alive, and paste compares them when its content arrives.
void AssetView::setShownLayers(const FMLayerList& layers) { shownLayers_.assign(layers.begin(), layers.end()); }

// chosenFor is a copy of the weak list at the moment of the paste. The well takes the asset only
// when the same number of layers is shown, each still lives and each sits at the same index, and
// the well is enabled. Example: [A, B] chosen, B deleted before the answer: living is [A], so
// pastedForOthers_ gets the asset with [A]. Unchanged layers while the well is disabled also go
// that way.
void AssetView::paste() {
    if (!isEnabled()) return;
    // Another program's clipboard is fetched, the window answering meanwhile; the paste belongs to the layers shown
    // now.
    readClipboardForPaste(assetPasteKinds(), window(),
                          [self = QPointer<AssetView>(this), chosenFor = shownLayers_](ClipboardContent content) {
                              if (!self) return;
                              // An unreadable clipboard is reported and nothing changes.
                              if (content.unreadable) return showClipboardUnreadable(self->window(), content.why);
                              const FMImagePtr asset = self->assetOfItems(std::move(content.items), true);
                              if (!asset) return;
                              FMLayerList living;
                              bool same = chosenFor.size() == self->shownLayers_.size();
                              for (size_t i = 0; i < chosenFor.size(); ++i) {
                                  const FMLayerPtr layer = chosenFor[i].lock();
                                  if (layer) living.push_back(layer);
                                  same = same && layer && layer == self->shownLayers_[i].lock();
                              }
                              if (same && self->isEnabled()) {
                                  self->_setAssetAndNotifyTarget(asset);
                              } else if (!living.empty() && self->pastedForOthers_) {
                                  self->pastedForOthers_(asset, living);
                              } else {
                                  logLine("paste: the asset well's paste came after its layers were gone: dropped");
                              }
                          });
}

// Any drag is accepted as a copy while enabled; its items are examined only at the drop.
void AssetView::dragEnterEvent(QDragEnterEvent* event) {
    if (isEnabled()) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// The drop goes through the same conversion as a paste, with pasted false.
bool AssetView::performDragOperation(const QMimeData& data) {
    if (!isEnabled()) return false;
    const FMImagePtr asset = assetOfItems(dropItemsFromMimeData(data), false);
    if (asset) _setAssetAndNotifyTarget(asset);
    return asset != nullptr;
}

// The drop is accepted as a copy only when an asset was taken.
void AssetView::dropEvent(QDropEvent* event) {
    if (event->mimeData() && performDragOperation(*event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// The outline grey depends on dark mode and enabled state. content is the bounds less a 13-point
// strip on the right for the chevron, split from it by a 1-point line at content.right().
void AssetView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    bool dark = isDark(this);
    double outline = dark ? (isEnabled() ? 0.415 : 0.3) : (isEnabled() ? 0.686 : 0.8);
    double background = dark ? 0.24 : 1.0;
    QColor outlineColor = QColor::fromRgbF(outline, outline, outline);
    QRectF bounds = rect();
    QPainterPath rounded;
    rounded.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    QRectF content(0, 0, bounds.width() - 13, bounds.height());
    p.save();
    p.fillPath(rounded, QColor::fromRgbF(background, background, background));
    p.setClipPath(rounded);
    if (asset_ && asset_->type() == FMImageTypeAudio) {
        static const QPixmap& symbol = *new QPixmap(audioSymbol());  // never destroyed: not after the application
        p.drawPixmap(std::lround(content.center().x() - symbol.width() / 2.0),
                     std::lround(content.center().y() - symbol.height() / 2.0), symbol);
    } else if (asset_) {
        p.setClipRect(content, Qt::IntersectClip);
        // The 6-point squares are laid from the bottom-right corner so the pattern lines up with
        // those edges; each loop goes one square further, so a partial square also covers the left
        // and top. For content 47 wide, i runs 0 to 8, and the last square starts at -7.
        for (int i = 0; content.width() - 6 * i > -6; ++i)
            for (int j = 0; 6 * j < content.height() + 6; ++j)
                p.fillRect(QRectF(content.width() - 6 * (i + 1), content.bottom() - 6 * (j + 1), 6, 6),
                           (i + j) % 2 == 0 ? Qt::black : Qt::white);
        // The picture fills the well: the part of its size it is drawn at, on this screen's pixels.
        const CGSize pixels = asset_->pixelSize();
        // The larger ratio makes the picture cover the well (aspect fill); the 1.0 floor keeps a
        // 0-pixel size from dividing by zero. Content 47 x 22, picture 200 x 100, ratio 2:
        // max(0.235, 0.22) x 2 = 0.47, so a 94 x 47 picture is asked for.
        const double fill = std::max(content.width() / std::max(pixels.width, 1.0),
                                     content.height() / std::max(pixels.height, 1.0)) *
                            devicePixelRatioF();
        const QImage image = qImageSharingBitmap(pictureForWell({pixels.width * fill, pixels.height * fill}));
        if (!image.isNull() && content.width() > 0 && content.height() > 0) {
            // The smaller ratio scales the returned image so it still covers the content: 94 x 47
            // over 47 x 22 gives factor 2 and 47 x 23.5, centred, with the overflow clipped.
            double factor = std::min(image.width() / content.width(), image.height() / content.height());
            QSizeF size(image.width() / factor, image.height() / factor);
            QPointF origin(std::round(content.center().x() - size.width() / 2),
                           std::round(content.center().y() - size.height() / 2));
            p.drawImage(QRectF(origin, size), image);
        }
    } else {
        // An empty well shows a diagonal from the content's top right to its bottom left.
        p.setPen(QPen(outlineColor, 1));
        p.drawLine(content.topRight(), content.bottomLeft());
    }
    // Restoring drops the clip, so the outline, divider and chevron are drawn across the whole
    // bounds.
    p.restore();
    p.strokePath(rounded, QPen(outlineColor, 1));
    p.fillRect(QRectF(content.right(), 0, 1, bounds.height()), outlineColor);
    // The chevron is 9 points from the right edge at the rounded vertical centre plus 0.5, which
    // puts the 1-point stroke on pixel centres; it is a 5-wide downward V.
    p.translate(bounds.width() - 9, std::round(bounds.height() / 2) + 0.5);
    QPainterPath chevron;
    chevron.moveTo(0, -1.3);
    chevron.lineTo(2.5, 1.3);
    chevron.lineTo(5, -1.3);
    p.strokePath(chevron, QPen(outlineColor, 1));
}

}  // namespace fm
