#pragma once
// The import sheet: one tab per source (Sketch, Figma), the documents that can be imported, a scale, "import the
// selection" and "import everything", a status line and a progress bar while an import runs; the merge into the
// open prototype with undo; on failure a log file on the Desktop.
//
// The sheet drives the importers through an ImportBackend (the real functions by default; tests give fakes).
// Main thread.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "editing/FMEditController.h"
#include "importers/FigmaFetch.h"
#include "importers/SketchBridge.h"
#include "platform/foundation/NotificationCenter.h"

class QComboBox;
class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabBar;

namespace fm {

class ImportBackend {
public:
    virtual ~ImportBackend() = default;
    // Sketch.
    virtual SketchApplicationPtr getSketch(int* status);
    virtual AttributedText statusForSketchProxyError(int status, const SketchApplicationPtr& application);
    // Connects and lists the open documents; none when the connection failed.
    virtual std::optional<std::vector<SketchDocument>> sketchDocuments(const SketchApplicationPtr& application);
    virtual std::pair<std::optional<std::string>, std::string> sketchExport(const SketchApplicationPtr& application,
                                                                            bool onlySelection, int64_t documentIndex,
                                                                            double scale);
    virtual FMPrototypePtr prototypeFromJSONAtPath(const std::string& path);
    virtual void updateSketchCompatibility();
    // Figma.
    virtual int figmaCompatibility();
    virtual std::optional<std::string> figmaAccessToken();
    virtual std::optional<std::string> fetchFigmaAccountEmail();
    virtual void getFigmaSelection(std::function<void(std::optional<Value::Array>)> completion);
    virtual void importFigmaDoc(const std::string& fileKey, const std::optional<std::string>& canvasID,
                                const std::set<std::string>& selectedIDs, FigmaCompletion completion,
                                FigmaProgress progress, double importScale);
    virtual void showFigmaOAuth();
    // The merge and the desktop.
    virtual void merge(FMEditController& editor, const FMPrototypePtr& prototype, const FMPrototypePtr& update);
    virtual bool openURL(const std::string& url);
};

// The source chosen last ("preferredImportSourceIndex"); Figma (1) when none was ever chosen.
int64_t lastImportSource();

class FMImportViewController : public QWidget {
public:
    explicit FMImportViewController(std::shared_ptr<ImportBackend> backend = nullptr, QWidget* parent = nullptr);
    ~FMImportViewController() override;

    // Shows the sheet on the window for the editor, with source 0 (Sketch) or 1 (Figma). The sheet owns the
    // controller; it is deleted when the sheet ends.
    static FMImportViewController* showImportSheetFromWindow(QWidget* window, const FMEditControllerPtr& editor,
                                                             int64_t source,
                                                             std::shared_ptr<ImportBackend> backend = nullptr);

    FMEditControllerPtr editor() const { return editor_; }
    void setEditor(const FMEditControllerPtr& editor) { editor_ = editor; }
    void setImportSource(int64_t source);
    bool preparing() const;
    void dismissSheet();
    // Whether the sheet is attached to a window (shown, not yet dismissed).
    bool isAttached() const;

    // Actions.
    void cancelClicked();
    void importSelectedClicked() { importPreferringJustSelection(true); }
    void importAllClicked() { importPreferringJustSelection(false); }
    void scaleChanged();
    void whyFailClicked();
    void helpClicked();
    void connectToFigmaClicked();
    void documentSelectionChanged() { updateImportButtons(); }
    void importPreferringJustSelection(bool justSelection);

    float selectedScale() const;
    void updateAppStatus();
    bool isImporting() const { return isImporting_; }
    bool figmaHandshakeInProgress() const { return figmaHandshakeInProgress_; }
    const std::optional<Value::Array>& figmaSelection() const { return figmaSelection_; }

    // The controls (for the window's layout and for tests).
    QTabBar* importSourceSelector = nullptr;
    QComboBox* documentSelector = nullptr;
    QComboBox* scaleSelector = nullptr;
    QPushButton* importSelectedButton = nullptr;
    QPushButton* importAllButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QPushButton* connectToFigma = nullptr;
    QPushButton* whyFailButton = nullptr;
    QPushButton* helpButton = nullptr;
    QWidget* preperationView = nullptr;
    QWidget* executingView = nullptr;
    QLabel* importStatus = nullptr;
    QLabel* sketchStatus = nullptr;
    QProgressBar* progress = nullptr;

private:
    void sketchImportPreferringJustSelection(bool justSelection);
    void figmaImportPreferringJustSelection(bool justSelection);
    void sketchFailure(const std::string& log, const std::string& versions);
    void selectionResponse(std::optional<Value::Array> selections, int64_t counter);
    void populateFigmaDocuments();
    void updateImportButtons();
    void progressUpdate(const Value::Dictionary& userInfo);
    void figmaHandshake();
    void resigningActive();
    void setInformation(const std::string& text, bool rich = false, bool centred = false);
    void setStatus(const std::string& text);
    void setIndeterminate(bool indeterminate);
    void clearDocumentMenu();
    // The selected item's entry: a Figma selection (dictionary) or a Sketch document (its index).
    Value selectedFigmaEntry() const;
    std::optional<size_t> selectedSketchDocument() const;
    void printTimingReport() const;
    void tabChanged(int index);

    std::shared_ptr<ImportBackend> backend_;
    FMEditControllerPtr editor_;
    QPointer<QDialog> sheet_;
    bool attached_ = false;
    bool isImporting_ = false;
    bool figmaHandshakeInProgress_ = false;
    int currentTab_ = 0;
    std::optional<Value::Array> figmaSelection_;
    // The document menu's entries, parallel to its items: a Figma entry, a Sketch document index, or a heading.
    struct MenuEntry {
        Value figma;
        std::optional<size_t> sketch;
    };
    std::vector<MenuEntry> menu_;
    std::vector<SketchDocument> sketchDocuments_;
    std::vector<NotificationCenter::Token> observers_;
    double importStart_ = 0;
};

}  // namespace fm
