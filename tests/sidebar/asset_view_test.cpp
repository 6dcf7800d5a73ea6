// The asset well's menu for each kind of asset, its copy per kind, paste and drop, and where a late paste goes.
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QSlider>
#include <QUrl>
#include <QWidgetAction>

#include "platform/ui/Alert.h"
#include "platform/ui/PasteReader.h"
#include "sidebar/AssetView.h"
#include "sidebar_test_support.h"
#include "support/media_fixtures.h"

using namespace fm;
using namespace fm::testing;

namespace {

struct Playback : AssetPlaybackDelegate {
    bool loops = true, paused = false;
    float volume = 0.5f;
    double percent = 0.25;
    std::vector<std::string> calls;
    bool assetLoops() override { return loops; }
    void setAssetToLoop(bool loop) override { calls.push_back(loop ? "loop" : "once"); }
    bool assetPaused() override { return paused; }
    void setAssetPaused(bool p) override { calls.push_back(p ? "pause" : "play"); }
    float assetVolume() override { return volume; }
    void setAssetVolume(float v) override { calls.push_back("volume " + std::to_string(v).substr(0, 4)); }
    double assetPercent() override { return percent; }
    void setAssetPercent(double p) override { calls.push_back("time " + std::to_string(p).substr(0, 4)); }
};

std::string fileURL(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString();
}

// The menu as lines: "title" for items with an action, "(title)" for inert ones, "title *" when checked, "-"
// for separators, "[slider 0.50]" for slider items.
std::vector<std::string> menuLines(QMenu* menu) {
    std::vector<std::string> lines;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            lines.push_back("-");
        } else if (auto* item = qobject_cast<QWidgetAction*>(action)) {
            auto* slider = static_cast<QSlider*>(item->defaultWidget());
            lines.push_back("[slider " + std::to_string(slider->value() / 10000.0).substr(0, 4) + "]");
        } else {
            std::string line = action->text().toStdString();
            if (!action->isEnabled()) line = "(" + line + ")";
            if (action->isChecked()) line += " *";
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

TEST(AssetView, MenuForEachKindOfAsset) {
    app();
    QApplication::clipboard()->clear();
    AssetView well;
    Playback playback;
    well.setPlaybackDelegate(&playback);
    std::string still = stillFixture("photo@2x.png", "8x6");
    std::string video = videoFixture(false);
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(video.empty());
    FMImagePtr image = FMImage::imageWithURL(fileURL(still));
    FMImagePtr movie = FMImage::imageWithURL(fileURL(video));
    ASSERT_TRUE(image && movie);
    std::string stillName = QFileInfo(QString::fromStdString(still)).fileName().toStdString();

    struct Case {
        FMImagePtr asset;
        bool clipboardImage;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr, false, {"Choose Media...", "-"}},
        {nullptr, true, {"Choose Media...", "-", "Paste"}},
        {image, false, {"(" + stillName + ")", "(8x6 pixels)", "Choose Media...", "-", "Cut", "Copy"}},
        {movie,
         false,
         {"(" + QFileInfo(QString::fromStdString(video)).fileName().toStdString() + ")", "(64x48 pixels)",
          "Choose Media...", "-", "Loop Forever *", "Play Once", "-", "Playing *", "Paused", "-", "(Volume:)",
          "[slider 0.50]", "-", "(Time:)", "[slider 0.25]", "-", "Cut", "Copy"}},
    };
    for (const auto& c : cases) {
        if (c.clipboardImage) {
            QImage pixel(1, 1, QImage::Format_ARGB32);
            pixel.fill(Qt::red);
            QApplication::clipboard()->setImage(pixel);
        } else {
            QApplication::clipboard()->clear();
        }
        well.setAsset(c.asset);
        std::unique_ptr<QMenu> menu(well.makeMenu());
        EXPECT_EQ(menu->title(), "Image Menu");
        EXPECT_EQ(menuLines(menu.get()), c.lines);
    }
    // Without a playback delegate no playback items.
    well.setPlaybackDelegate(nullptr);
    std::unique_ptr<QMenu> plain(well.makeMenu());
    EXPECT_EQ(menuLines(plain.get()).size(), 6u);
    // The playback items reach the delegate.
    well.setPlaybackDelegate(&playback);
    std::unique_ptr<QMenu> menu(well.makeMenu());
    for (QAction* action : menu->actions()) {
        if (action->text() == "Play Once" || action->text() == "Paused") action->trigger();
        if (auto* item = qobject_cast<QWidgetAction*>(action))
            static_cast<QSlider*>(item->defaultWidget())->setValue(7500);
    }
    EXPECT_EQ(playback.calls, (std::vector<std::string>{"once", "pause", "volume 0.75", "time 0.75"}));
}

TEST(AssetView, CopyPerKindPasteAndDrop) {
    app();
    AssetView well;
    int actions = 0;
    well.setAction([&](AssetView*) { ++actions; });
    std::string still = stillFixture("copy.png", "8x6");
    std::string audio = audioFixture("tone.wav");
    FMImagePtr image = FMImage::imageWithURL(fileURL(still));
    FMImagePtr sound = FMImage::imageWithURL(fileURL(audio));
    ASSERT_TRUE(image && sound);
    EXPECT_FALSE(well.copy());  // nothing to copy

    // A still image goes to the clipboard as PNG bytes.
    well.setAsset(image);
    ASSERT_TRUE(well.copy());
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(data->hasFormat("image/png"));
    QImage copied;
    ASSERT_TRUE(copied.loadFromData(data->data("image/png"), "PNG"));
    EXPECT_EQ(copied.size(), QSize(8, 6));
    EXPECT_TRUE(data->urls().isEmpty());
    // Media goes as its temporary file's URL.
    well.setAsset(sound);
    ASSERT_TRUE(well.copy());
    data = QApplication::clipboard()->mimeData();
    ASSERT_EQ(data->urls().size(), 1);
    EXPECT_EQ(data->urls()[0].toString(QUrl::FullyEncoded).toStdString(), sound->temporaryFileURL());
    EXPECT_FALSE(data->hasFormat("image/png"));

    // Cut empties the well and notifies once; pasting the same asset back notifies again, offering the shown one
    // does not.
    well.cut();
    EXPECT_FALSE(well.asset());
    EXPECT_EQ(actions, 1);
    well.paste();
    EXPECT_EQ(well.asset(), sound);
    EXPECT_EQ(actions, 2);
    well._setAssetAndNotifyTarget(sound);
    EXPECT_EQ(actions, 2);
    // Disabled: no cut, delete, paste or drop.
    well.setEnabled(false);
    well.deleteAsset();
    well.paste();
    EXPECT_EQ(well.asset(), sound);
    QMimeData dropped;
    dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(still))});
    EXPECT_FALSE(well.performDragOperation(dropped));
    well.setEnabled(true);
    EXPECT_TRUE(well.performDragOperation(dropped));
    EXPECT_EQ(well.asset(), image);
    EXPECT_EQ(actions, 3);
    // A file that makes no asset changes nothing.
    well.selectAssetFile("/nonexistent/file.png");
    EXPECT_EQ(well.asset(), image);
    EXPECT_EQ(actions, 3);
}

// A paste whose picture comes after the well has moved on (its check runs off the main thread, as another program's
// fetch does) belongs to the layers the well showed when Paste was chosen: it goes to them, is dropped when they are
// gone, and lands in the well when they are still the ones shown. A picture that does not decode is told.
TEST(AssetView, APasteBelongsToTheLayersShownWhenItWasChosen) {
    app();
    auto alerts = std::make_shared<AlertTitleRecorder>();
    auto previous = setAlertPresenter(alerts);
    QFile file(QString::fromStdString(stillFixture("late.png", "8x6")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    const struct {
        const char* name;
        QByteArray data;
        bool moveOn, gone;   // the well shows another layer when the picture comes; the first is gone by then
        const char* landed;  // "well", "others", or "" (nowhere)
        std::vector<std::string> told;
    } cases[] = {
        {"the same layers shown", png, false, false, "well", {}},
        {"the well moved on", png, true, false, "others", {}},
        {"its layer gone", png, true, true, "", {}},
        {"a picture that does not decode", QByteArray(4096, 'Z'), false, false, "", {"The picture could not be read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts->titles.clear();
        AssetView well;
        int actions = 0;
        FMLayerList others;
        well.setAction([&](AssetView*) { ++actions; });
        well.setPastedForOthers([&](const FMImagePtr& asset, const FMLayerList& layers) {
            if (asset) others = layers;
        });
        auto first = std::make_shared<FMLayer>();
        const auto second = std::make_shared<FMLayer>();
        const std::weak_ptr<FMLayer> firstAlive = first;
        well.setShownLayers({first});
        auto* data = new QMimeData;
        data->setData("image/png", c.data);
        QApplication::clipboard()->setMimeData(data);
        well.paste();
        ASSERT_TRUE(pasteIsPending());
        if (c.moveOn) well.setShownLayers({second});
        if (c.gone) first.reset();
        QDeadlineTimer deadline(30000);
        while (pasteIsPending() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        ASSERT_FALSE(pasteIsPending());
        const std::string landed = actions ? "well" : !others.empty() ? "others" : "";
        EXPECT_EQ(landed, c.landed);
        EXPECT_EQ(actions == 1, well.asset() != nullptr);
        if (!others.empty()) EXPECT_EQ(others, (FMLayerList{firstAlive.lock()}));
        EXPECT_EQ(alerts->titles, c.told);
    }
    setAlertPresenter(previous);
}
