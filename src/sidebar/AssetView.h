#pragma once
// AssetView: the inspector's well for the media asset of the selected layers. It looks like a pop-up button,
// shows the image, video frame or an audio symbol, and offers the "Image Menu": choose a file, playback settings
// of a video or audio asset (through its playback delegate), cut, copy and paste. Files and images can be
// dropped on it. Every change the user makes sends the well's action once. Main thread.
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "model/FMImage.h"
#include "model/FMLayer.h"

class QMenu;
class QMimeData;

namespace fm {

class PasteboardItem;

class AssetPlaybackDelegate {
public:
    virtual ~AssetPlaybackDelegate() = default;
    virtual bool assetLoops() = 0;
    virtual void setAssetToLoop(bool loop) = 0;
    virtual bool assetPaused() = 0;
    virtual void setAssetPaused(bool paused) = 0;
    virtual float assetVolume() = 0;
    virtual void setAssetVolume(float volume) = 0;
    virtual double assetPercent() = 0;
    virtual void setAssetPercent(double percent) = 0;
};

class AssetView : public QWidget {
public:
    explicit AssetView(QWidget* parent = nullptr);

    const FMImagePtr& asset() const { return asset_; }
    // Shows the asset; does not notify.
    void setAsset(const FMImagePtr& asset);
    AssetPlaybackDelegate* playbackDelegate() const { return playbackDelegate_; }
    void setPlaybackDelegate(AssetPlaybackDelegate* delegate) { playbackDelegate_ = delegate; }
    void setAction(std::function<void(AssetView*)> action) { action_ = std::move(action); }
    // The layers whose asset the well shows: what a Paste chosen now belongs to.
    void setShownLayers(const FMLayerList& layers);
    // Where a pasted asset goes when it comes after the well has moved on to other layers: with the layers it was
    // chosen for that still live (the target applies it to those still in the document). Without one it is dropped.
    void setPastedForOthers(std::function<void(const FMImagePtr&, const FMLayerList&)> handler) {
        pastedForOthers_ = std::move(handler);
    }

    // Nothing when the asset is the one shown (identity); else shows it and sends the action.
    void _setAssetAndNotifyTarget(const FMImagePtr& asset);

    // The "Image Menu" as it would be shown now (the caller owns it).
    QMenu* makeMenu();
    // Shows the menu below the well (only when enabled).
    void performClick();

    // Editing. copy answers whether something was written.
    bool copy();
    void cut();
    // Another program's clipboard is fetched, the window answering meanwhile: the asset comes later, and goes to the
    // layers shown when Paste was chosen (see setPastedForOthers). A picture that cannot be read is told.
    void paste();
    void deleteAsset();
    // The chosen file's asset (what the open panel's completion does); a file that gives no asset changes
    // nothing.
    void selectAssetFile(const std::string& path);
    // A drop: when enabled, the asset made from the first item; answers whether one was taken.
    bool performDragOperation(const QMimeData& data);

    // The file dialog of "Choose Media..." goes through this hook in tests (empty: the real dialog).
    static void setOpenPanelForTesting(std::function<std::string()> panel);

protected:
    void mousePressEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dropEvent(QDropEvent*) override;

private:
    // The asset of the first item; a refusal is told, and with `pasted` a picture that could not be read too.
    FMImagePtr assetOfItems(std::vector<PasteboardItem> items, bool pasted);
    void selectAsset();
    // The asset's picture at the level its well shows it at (`pixels`), fetched in the background when it is not at
    // hand: until then the one shown before, if it is of the same asset.
    CGImageRef pictureForWell(CGSize pixels);
    FMImagePtr asset_;
    CGImageRef shown_;  // of shownAsset_ at shownLevel_
    FMImagePtr shownAsset_;
    int shownLevel_ = -1;
    bool fetching_ = false;
    AssetPlaybackDelegate* playbackDelegate_ = nullptr;
    std::function<void(AssetView*)> action_;
    std::vector<std::weak_ptr<FMLayer>> shownLayers_;
    std::function<void(const FMImagePtr&, const FMLayerList&)> pastedForOthers_;
};

}  // namespace fm
