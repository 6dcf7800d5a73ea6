/*
 * Shows the import sheet: a widget with a Sketch tab and a Figma tab, placed in a dialog by
 * showImportSheetFromWindow. It reaches Sketch, Figma, merging and the browser only through an
 * ImportBackend; a caller may pass one, and null gets the real one. setImportSource picks the tab,
 * and updateAppStatus rebuilds the document menu and buttons for it. menu_ rows stay index-matched
 * with the combo's model, and updateCounter lets stale Figma replies be dropped. An import sets
 * isImporting_ and does its work on the global queue or through backend callbacks. Every result
 * comes back on the main queue, guarded by a QPointer and isAttached, then merges into the
 * editor's prototype and closes the sheet.
 */
#include "importers/FMImportViewController.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabBar>
#include <QVBoxLayout>

#include <sys/utsname.h>
#include <algorithm>
#include <cmath>
#include <fstream>

#include "editing/EditNotifications.h"
#include "importers/FigmaAccount.h"
#include "importers/ImportMerge.h"
#include "importers/ImportSupport.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UndoManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URL.h"

namespace fm {

namespace {

// Key for the last shown tab index. Every refresh while preparing writes it, and lastImportSource
// reads it back.
constexpr const char* kPreferredImportSourceIndex = "preferredImportSourceIndex";
// Key under which scaleChanged stores the chosen scale as a float.
constexpr const char* kImportScaleFactor = "importScaleFactor2";
// Boolean user default; when true, a finished Figma import writes printTimingReport's lines to the
// log.
constexpr const char* kPerfLogging = "figma_import_perf_logging";
// Result code dismissSheet closes the dialog with; the finished handler ignores the code.
constexpr int kSheetAbort = -1001;
// Generation number of preparing refreshes. Each one bumps it, and a Figma selection reply
// carrying an older number is dropped. So a late answer from an earlier refresh cannot overwrite
// the menu. It is shared by every sheet in the process.
int64_t updateCounter = 0;  // process-wide; main thread

// Converts a UTF-8 std::string to QString for widget text.
QString q(const std::string& s) { return QString::fromStdString(s); }

std::string tip() { return localized("Pro Tip: You can import multiple times to sync changes"); }

// The system name and release from uname (for example "Linux 6.1.0"), written into the failure
// log; "?" when uname fails.
std::string osVersion() {
    struct utsname u {};
    if (uname(&u) != 0) return "?";
    return std::string(u.sysname) + " " + u.release;
}

// The version text of a Value, or "?.?.?" when the value is not a string.
std::string versionOr(const Value& v) { return v.isString() ? v.asString() : std::string("?.?.?"); }

// Address of the help page on the maker host; the anchor includes its "#", so "#import" gives
// "<host>/docs.html#import".
std::string docsURL(const std::string& anchor) {
    return importSetting(ImportSettingKey::MakerWebHost) + "/docs.html" + anchor;
}

}  // namespace

// ---- The real backend ------------------------------------------------------------------------------------------

SketchApplicationPtr ImportBackend::getSketch(int* status) { return fm::getSketch(status); }
// These ImportBackend members hand their arguments straight to the library functions, adding no
// logic of their own.
AttributedText ImportBackend::statusForSketchProxyError(int status, const SketchApplicationPtr& application) {
    return fm::statusForSketchProxyError(status, application);
}
std::optional<std::vector<SketchDocument>> ImportBackend::sketchDocuments(const SketchApplicationPtr& application) {
    // The status is only an out-value for connectToRunningSketch; a failed connection gives
    // nullopt, which the sheet shows as no documents.
    int status = 3;
    if (!connectToRunningSketch(application, &status)) return std::nullopt;
    return sketchHost()->orderedDocuments(*application);
}
std::pair<std::optional<std::string>, std::string> ImportBackend::sketchExport(const SketchApplicationPtr& application,
                                                                               bool onlySelection,
                                                                               int64_t documentIndex, double scale) {
    // The first value is the exported data file path (nullopt when the export produced none); the
    // second is the export log that failure messages carry.
    return sketch_export(application, onlySelection, documentIndex, scale);
}
FMPrototypePtr ImportBackend::prototypeFromJSONAtPath(const std::string& path) {
    return Importer::prototypeFromJSONAtPath(path);
}
void ImportBackend::updateSketchCompatibility() { fm::updateSketchCompatibility(); }
int ImportBackend::figmaCompatibility() { return fm::figmaCompatibility(); }
std::optional<std::string> ImportBackend::figmaAccessToken() { return fm::figmaAccessToken(); }
std::optional<std::string> ImportBackend::fetchFigmaAccountEmail() { return fm::fetchFigmaAccountEmail(); }
void ImportBackend::getFigmaSelection(std::function<void(std::optional<Value::Array>)> completion) {
    fm::getFigmaSelection(std::move(completion));
}
void ImportBackend::importFigmaDoc(const std::string& fileKey, const std::optional<std::string>& canvasID,
                                   const std::set<std::string>& selectedIDs, FigmaCompletion completion,
                                   FigmaProgress progress, double importScale) {
    fm::importFigmaDoc(fileKey, canvasID, selectedIDs, std::move(completion), std::move(progress), importScale);
}
void ImportBackend::showFigmaOAuth() { fm::showFigmaOAuth(); }
// Merges update into prototype with updatePrototype, through the editor whose undo manager the
// Sketch import then names.
void ImportBackend::merge(FMEditController& editor, const FMPrototypePtr& prototype, const FMPrototypePtr& update) {
    updatePrototype(editor, prototype, update);
}
bool ImportBackend::openURL(const std::string& url) { return openURLInBrowser(url); }

// Tab index the sheet should open on: 0 is Sketch, 1 is Figma.
int64_t lastImportSource() {
    // Sketch cannot run on this platform, so a sheet that has never been shown opens on Figma.
    const UserDefaults& defaults = UserDefaults::standardUserDefaults();
    // A key never written reads as null, so the default of 1 applies only then; a stored 0
    // (Sketch) is kept.
    if (defaults.objectForKey(kPreferredImportSourceIndex).isNull()) return 1;
    return defaults.integerForKey(kPreferredImportSourceIndex);
}

// ---- The sheet -------------------------------------------------------------------------------------------------

FMImportViewController::FMImportViewController(std::shared_ptr<ImportBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(backend ? std::move(backend) : std::make_shared<ImportBackend>()) {
    // Three stacked areas are built below. The preparation view holds the document menu, the scale
    // menu and the import buttons. The executing view holds the status and progress, hidden at
    // first. Below them are the information label and the bottom buttons.
    setObjectName("FMImportViewController");
    auto* layout = new QVBoxLayout(this);
    importSourceSelector = new QTabBar(this);
    importSourceSelector->addTab(q(localized("Sketch")));
    importSourceSelector->addTab(q(localized("Figma")));
    layout->addWidget(importSourceSelector);

    preperationView = new QWidget(this);
    auto* prep = new QVBoxLayout(preperationView);
    documentSelector = new QComboBox(preperationView);
    // A QStandardItemModel lets populateFigmaDocuments add a disabled heading row;
    // clearDocumentMenu casts the model back to clear it.
    documentSelector->setModel(new QStandardItemModel(documentSelector));
    scaleSelector = new QComboBox(preperationView);
    // Items "1x" to "4x" carry the data 1 to 4, which selectedScale reads.
    for (int tag = 1; tag <= 4; ++tag) scaleSelector->addItem(q(format("%ix", tag)), tag);
    importSelectedButton = new QPushButton(q(localized("Import Selected Artboards")), preperationView);
    importAllButton = new QPushButton(q(localized("Import All")), preperationView);
    auto* row = new QHBoxLayout();
    row->addWidget(documentSelector, 1);
    row->addWidget(scaleSelector);
    prep->addLayout(row);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(importSelectedButton);
    buttons->addWidget(importAllButton);
    prep->addLayout(buttons);
    layout->addWidget(preperationView);

    executingView = new QWidget(this);
    auto* exec = new QVBoxLayout(executingView);
    importStatus = new QLabel(executingView);
    importStatus->setTextFormat(Qt::PlainText);
    progress = new QProgressBar(executingView);
    // A range of 0–1000 maps a fraction to tenths of a percent; setIndeterminate switches between
    // this and 0–0.
    progress->setRange(0, 1000);
    progress->setTextVisible(false);
    exec->addWidget(importStatus);
    exec->addWidget(progress);
    layout->addWidget(executingView);
    // preparing() treats a hidden executing view as the sheet being in preparation.
    executingView->hide();

    sketchStatus = new QLabel(this);
    sketchStatus->setWordWrap(true);
    sketchStatus->setTextFormat(Qt::PlainText);
    layout->addWidget(sketchStatus);

    auto* bottom = new QHBoxLayout();
    helpButton = new QPushButton(q(localized("Help")), this);
    connectToFigma = new QPushButton(q(localized("Connect to Figma")), this);
    whyFailButton = new QPushButton(q(localized("Why did it fail?")), this);
    // This one button reads "Cancel" during an import and "Close" otherwise; both just dismiss the
    // sheet.
    cancelButton = new QPushButton(q(localized("Close")), this);
    bottom->addWidget(helpButton);
    bottom->addStretch(1);
    bottom->addWidget(connectToFigma);
    bottom->addWidget(whyFailButton);
    bottom->addWidget(cancelButton);
    layout->addLayout(bottom);
    connectToFigma->hide();
    whyFailButton->hide();

    // A tab change goes through tabChanged, which may refuse it and restore the previous tab.
    QObject::connect(importSourceSelector, &QTabBar::currentChanged, this, [this](int index) { tabChanged(index); });
    QObject::connect(cancelButton, &QPushButton::clicked, this, [this] { cancelClicked(); });
    QObject::connect(importSelectedButton, &QPushButton::clicked, this, [this] { importSelectedClicked(); });
    QObject::connect(importAllButton, &QPushButton::clicked, this, [this] { importAllClicked(); });
    // activated fires only on user choice, so setting the default index at construction stores no
    // preference.
    QObject::connect(scaleSelector, qOverload<int>(&QComboBox::activated), this, [this](int) { scaleChanged(); });
    QObject::connect(whyFailButton, &QPushButton::clicked, this, [this] { whyFailClicked(); });
    QObject::connect(helpButton, &QPushButton::clicked, this, [this] { helpClicked(); });
    QObject::connect(connectToFigma, &QPushButton::clicked, this, [this] { connectToFigmaClicked(); });
    // Also activated: populateFigmaDocuments' own setCurrentIndex does not re-enter
    // documentSelectionChanged.
    QObject::connect(documentSelector, qOverload<int>(&QComboBox::activated), this,
                     [this](int) { documentSelectionChanged(); });
    // Links in rich information text, such as the download link, open through the backend.
    QObject::connect(sketchStatus, &QLabel::linkActivated, this,
                     [this](const QString& link) { backend_->openURL(link.toStdString()); });
    // qobject_cast gives null when the application is not a QGuiApplication; then activation
    // changes are not followed.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // Becoming active refreshes the sheet; becoming inactive puts "-" in the information
            // line through resigningActive.
            if (state == Qt::ApplicationActive)
                updateAppStatus();
            else if (state == Qt::ApplicationInactive)
                resigningActive();
        });
    }

    // Notifications may be posted on any thread; the handlers run on the main queue while the sheet lives.
    QPointer<FMImportViewController> self(this);
    // Wraps a handler so it runs on the main queue, and only while the controller exists; the
    // QPointer turns null once the widget is deleted.
    auto onMain = [self](std::function<void(FMImportViewController&)> f) {
        return [self, f](const Notification&) {
            mainQueue().async([self, f] {
                if (self) f(*self);
            });
        };
    };
    NotificationCenter& center = NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(FigmaTokenChangedNotification, nullptr,
                                            onMain([](FMImportViewController& c) { c.updateAppStatus(); })));
    observers_.push_back(center.addObserver(FigmaEmailChangedNotification, nullptr,
                                            onMain([](FMImportViewController& c) { c.updateAppStatus(); })));
    observers_.push_back(center.addObserver(FigmaHandshakeNotification, nullptr,
                                            onMain([](FMImportViewController& c) { c.figmaHandshake(); })));
    // userInfo is copied into the queued block, since the handler only gets the notification by
    // reference.
    observers_.push_back(center.addObserver(SketchProgressNotification, nullptr, [self](const Notification& n) {
        Value::Dictionary info = n.userInfo;
        mainQueue().async([self, info] {
            if (self) self->progressUpdate(info);
        });
    }));
    // The default is 2x. setCurrentIndex emits no activated signal, so nothing is written to the
    // defaults here.
    scaleSelector->setCurrentIndex(scaleSelector->findData(2));
}

FMImportViewController::~FMImportViewController() {
    // Observers are removed so no handler queues work for a destroyed controller.
    for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
}

// Creates a dialog that is deleted on close and holds the controller as a child. It is
// window-modal on window, or application-modal when window is null. The returned controller
// belongs to the dialog.
FMImportViewController* FMImportViewController::showImportSheetFromWindow(QWidget* window,
                                                                          const FMEditControllerPtr& editor,
                                                                          int64_t source,
                                                                          std::shared_ptr<ImportBackend> backend) {
    auto* sheet = new QDialog(window);
    sheet->setWindowTitle(q(localized("Import")));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    auto* controller = new FMImportViewController(std::move(backend), sheet);
    controller->editor_ = editor;
    controller->sheet_ = sheet;
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(controller);
    // Any finish clears attached_, so isAttached turns false and queued merges, status refreshes
    // and the like skip their work.
    QObject::connect(sheet, &QDialog::finished, controller, [controller](int) {
        controller->attached_ = false;
        (void)controller->preparing();
    });
    // Set before setImportSource, otherwise the first updateAppStatus would return at once on
    // isAttached.
    controller->attached_ = true;
    sheet->show();
    controller->setImportSource(source);
    return controller;
}

bool FMImportViewController::isAttached() const { return attached_ && sheet_; }

// Only 1 selects Figma; 0, 2 or -1 all give the Sketch tab.
void FMImportViewController::setImportSource(int64_t source) {
    clearDocumentMenu();
    const int tab = source == 1 ? 1 : 0;
    // Setting the index already current emits no currentChanged, so the refresh is called
    // directly.
    if (importSourceSelector->currentIndex() == tab) {
        currentTab_ = tab;
        updateAppStatus();
    } else {
        importSourceSelector->setCurrentIndex(tab);  // refreshes through tabChanged
    }
}

void FMImportViewController::tabChanged(int index) {
    // isImporting_ is cleared only by a refused Figma entry and a finished Figma merge. A Sketch
    // import or a failed import leaves it set, so the tab stays locked until the sheet closes.
    if (isImporting_) {
        // Switching sources is refused while an import runs (or failed and waits to be closed).
        QSignalBlocker block(importSourceSelector);
        importSourceSelector->setCurrentIndex(currentTab_);
        return;
    }
    currentTab_ = index;
    updateAppStatus();
}

// Also true before the executing view exists.
bool FMImportViewController::preparing() const { return !executingView || executingView->isHidden(); }

void FMImportViewController::dismissSheet() {
    attached_ = false;
    // attached_ is cleared first, so work queued before the dialog's finished signal also sees the
    // sheet as gone.
    if (sheet_) sheet_->done(kSheetAbort);
}

void FMImportViewController::cancelClicked() { dismissSheet(); }

// Tags below 2 give 1.0: the 1x item, or no valid item, whose data reads as 0. Others give the
// tag, so "3x" gives 3.0.
float FMImportViewController::selectedScale() const {
    int tag = scaleSelector->currentData().toInt();
    return tag < 2 ? 1.0f : static_cast<float>(tag);
}

void FMImportViewController::scaleChanged() {
    // Stored as a float under kImportScaleFactor.
    UserDefaults::standardUserDefaults().setObject(Value(selectedScale()), kImportScaleFactor);
}

// rich shows HTML, such as AttributedText::html output with links; plain shows the text literally.
// centred centres it, else it is left-aligned and vertically centred.
void FMImportViewController::setInformation(const std::string& text, bool rich, bool centred) {
    sketchStatus->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    sketchStatus->setAlignment(centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    sketchStatus->setText(q(text));
}

void FMImportViewController::setStatus(const std::string& text) { importStatus->setText(q(text)); }

// A 0–0 range shows a busy bar; going back to 0–1000 keeps the last value set.
void FMImportViewController::setIndeterminate(bool indeterminate) {
    if (indeterminate)
        progress->setRange(0, 0);
    else
        progress->setRange(0, 1000);
}

void FMImportViewController::clearDocumentMenu() {
    // The model and menu_ are cleared together so their rows stay index-matched.
    static_cast<QStandardItemModel*>(documentSelector->model())->clear();
    menu_.clear();
}

// Null for an index out of range (-1 in an empty menu) and for rows built without a Figma entry,
// such as Sketch rows and the heading.
Value FMImportViewController::selectedFigmaEntry() const {
    int index = documentSelector->currentIndex();
    if (index < 0 || static_cast<size_t>(index) >= menu_.size()) return Value();
    return menu_[static_cast<size_t>(index)].figma;
}

// The row's Sketch document index; nullopt out of range and for Figma rows, which are built with
// nullopt.
std::optional<size_t> FMImportViewController::selectedSketchDocument() const {
    int index = documentSelector->currentIndex();
    if (index < 0 || static_cast<size_t>(index) >= menu_.size()) return std::nullopt;
    return menu_[static_cast<size_t>(index)].sketch;
}

// ---- Status ----------------------------------------------------------------------------------------------------

void FMImportViewController::updateAppStatus() {
    // Nothing changes after the dialog has finished or before it is attached.
    if (!isAttached()) return;
    // During an import only the views, the tab lock and the Cancel label change; preferences, the
    // menu and backend queries wait.
    preperationView->setHidden(isImporting_);
    executingView->setHidden(!isImporting_);
    importSourceSelector->setEnabled(!isImporting_);
    if (isImporting_) {
        cancelButton->setText(q(localized("Cancel")));
        return;
    }
    cancelButton->setText(q(localized("Close")));
    // Bumped before any backend request, so replies to earlier refreshes become stale.
    ++updateCounter;
    UserDefaults::standardUserDefaults().setInteger(currentTab_, kPreferredImportSourceIndex);
    connectToFigma->hide();
    documentSelector->setEnabled(true);
    setInformation(tip());

    if (currentTab_ != 0) {
        importSelectedButton->setText(q(localized("Import Selected Frames")));
        const int compatibility = backend_->figmaCompatibility();
        // Compatibility 1 with a token is the connected state; reaching it also ends a pending
        // handshake display.
        if (compatibility == 1 && backend_->figmaAccessToken()) {
            figmaHandshakeInProgress_ = false;
            // A selection kept from the last reply lets the menu show at once while a fresh one is
            // fetched.
            const size_t n = figmaSelection_ ? figmaSelection_->size() : 0;
            scaleSelector->setEnabled(n > 0);
            importAllButton->setEnabled(n > 0);
            documentSelector->setEnabled(n > 0);
            // When the previous selection is shown, populateFigmaDocuments' updateImportButtons
            // sets this button again from the chosen entry.
            importSelectedButton->setEnabled(false);
            scaleSelector->show();
            documentSelector->show();
            preperationView->show();
            if (n > 0) {
                setInformation(localized("Refreshing Open Documents..."));
                populateFigmaDocuments();
            } else {
                clearDocumentMenu();
                setInformation(localized("Getting Documents..."));
            }
            // The captured counter travels with the request and is compared in selectionResponse.
            const int64_t counter = updateCounter;
            QPointer<FMImportViewController> self(this);
            // The backend may answer on any thread, so the reply hops to the main queue.
            backend_->getFigmaSelection([self, counter](std::optional<Value::Array> selections) {
                mainQueue().async([self, counter, selections] {
                    if (self) self->selectionResponse(selections, counter);
                });
            });
        } else if (compatibility == 1) {
            // The executing view is reused for "Connecting to Figma..." although no import runs.
            executingView->setVisible(figmaHandshakeInProgress_);
            connectToFigma->setVisible(!figmaHandshakeInProgress_);
            preperationView->hide();
            if (figmaHandshakeInProgress_) {
                setStatus(localized("Connecting to Figma..."));
                setIndeterminate(true);
            } else {
                setInformation("");
            }
            figmaSelection_.reset();
            importSelectedButton->setEnabled(false);
            importAllButton->setEnabled(false);
            documentSelector->setEnabled(false);
        } else {
            // Any other compatibility value disables everything: 2 shows one message, and each
            // remaining value shows a download link.
            figmaSelection_.reset();
            setInformation("");
            importSelectedButton->setEnabled(false);
            importAllButton->setEnabled(false);
            documentSelector->setEnabled(false);
            scaleSelector->setEnabled(false);
            clearDocumentMenu();
            preperationView->show();
            if (compatibility == 2) {
                setInformation(localized("Figma no longer works with Fablemark.\nContact Figma for support."));
            } else {
                AttributedText text;
                text.append(localized("Figma import requires a newer verison of Fablemark.\n"));
                text.append(localized("Get the latest Fablemark"),
                            importSetting(ImportSettingKey::MakerWebHost) + "/download/Fablemark.zip");
                text.append(localized(" to import from Figma."));
                // Rich and centred so the link can be clicked and reaches linkActivated.
                setInformation(text.html(), true, true);
            }
        }
        return;
    }

    // Sketch.
    clearDocumentMenu();
    sketchDocuments_.clear();
    // Any nonzero status after getSketch counts as an error, and its status text is shown instead
    // of documents.
    int error = 1;
    SketchApplicationPtr sketch = backend_->getSketch(&error);
    documentSelector->setEnabled(false);
    importSelectedButton->setEnabled(false);
    importAllButton->setEnabled(false);
    if (error != 0) {
        scaleSelector->setEnabled(false);
        setInformation(backend_->statusForSketchProxyError(error, sketch).html(), true, true);
    } else {
        auto documents = backend_->sketchDocuments(sketch);
        // A failed connection (nullopt) leaves the list empty, which ends in the "no documents"
        // message.
        if (documents) sketchDocuments_ = *documents;
        auto* model = static_cast<QStandardItemModel*>(documentSelector->model());
        for (size_t i = 0; i < sketchDocuments_.size(); ++i) {
            model->appendRow(new QStandardItem(q(sketchDocuments_[i].displayName)));
            // Sketch rows carry their document index and a null Figma value.
            menu_.push_back({Value(), i});
        }
        // Sets the buttons for the row the combo shows. Its artboard warning is replaced by the
        // "no documents" text when the menu is empty.
        updateImportButtons();
        if (!menu_.empty())
            documentSelector->setEnabled(true);
        else
            setInformation(localized("⚠️ There are no Sketch documents open"));
    }
    importSelectedButton->setText(q(localized("Import Selected Artboards")));
    preperationView->show();
}

// For example: refresh 5 sent the request, and a tab switch then raised the counter to 6, so the
// reply tagged 5 is ignored.
void FMImportViewController::selectionResponse(std::optional<Value::Array> selections, int64_t counter) {
    if (counter != updateCounter) return;
    setInformation(tip());
    if (selections) {
        // Non-dictionary entries are dropped. An empty array means Figma answered with nothing
        // selected, while nullopt means it could not be reached.
        Value::Array kept;
        for (const Value& entry : *selections)
            if (entry.isDictionary()) kept.push_back(entry);
        figmaSelection_ = std::move(kept);
    } else {
        figmaSelection_.reset();
    }
    // Called on the main thread; the account line is added only when an email comes back.
    auto email = backend_->fetchFigmaAccountEmail();
    if (figmaSelection_ && !figmaSelection_->empty()) {
        scaleSelector->setEnabled(true);
        importSelectedButton->setEnabled(true);
        importAllButton->setEnabled(true);
        documentSelector->setEnabled(true);
        populateFigmaDocuments();
        setInformation(email ? format(localized("Using Figma Account '%@'\n%@"), *email, tip()) : tip());
    } else {
        clearDocumentMenu();
        scaleSelector->setEnabled(false);
        importSelectedButton->setEnabled(false);
        importAllButton->setEnabled(false);
        documentSelector->setEnabled(false);
        // An answer with no usable entries asks for a new selection; no answer at all says Figma
        // could not be reached.
        if (selections) {
            std::string text = localized("⚠️ Change Selected Layer In Figma To Import");
            if (email) text += format(localized("\nUsing Figma Account '%@'"), *email);
            setInformation(text);
        } else {
            setInformation(localized("⚠️ Couldn't Reach Figma"));
        }
    }
}

void FMImportViewController::populateFigmaDocuments() {
    // The chosen entry is remembered so a refresh keeps it chosen, matched by "file_key".
    Value previous = selectedFigmaEntry();
    if (!previous.isDictionary()) previous = Value();
    clearDocumentMenu();
    auto* model = static_cast<QStandardItemModel*>(documentSelector->model());
    auto title = [](const Value& entry) {
        return entry["name"].isString() ? entry["name"].asString() : localized("Untitled");
    };
    int remembered = -1;
    if (figmaSelection_) {
        for (const Value& entry : *figmaSelection_) {
            model->appendRow(new QStandardItem(q(title(entry))));
            menu_.push_back({entry, std::nullopt});
            // Equal "file_key" values match; with duplicates the last one wins.
            if (!previous.isNull() && entry["file_key"] == previous["file_key"])
                remembered = static_cast<int>(menu_.size()) - 1;
        }
    }
    int select = -1;
    if (!previous.isNull()) {
        // A chosen document missing from the new selection is appended so the choice survives the
        // refresh.
        if (remembered < 0) {
            model->appendRow(new QStandardItem(q(title(previous))));
            menu_.push_back({previous, std::nullopt});
            remembered = static_cast<int>(menu_.size()) - 1;
        }
        select = remembered;
    }
    // A disabled, unselectable heading goes in as row 0, and menu_ gets an empty entry so indices
    // stay aligned; the choice shifts down by one.
    if (figmaSelection_ && !figmaSelection_->empty()) {
        auto* heading = new QStandardItem(q(localized("Recently Edited Figma Documents:")));
        heading->setFlags(heading->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
        model->insertRow(0, heading);
        menu_.insert(menu_.begin(), MenuEntry{});
        // With three entries and the remembered one at index 1, the choice becomes 2. With nothing
        // remembered it becomes 1, the first document. With no selection and nothing remembered it
        // stays -1, which empties the combo.
        if (select >= 0)
            ++select;
        else
            select = menu_.size() > 1 ? 1 : 0;
    }
    documentSelector->setCurrentIndex(select);
    updateImportButtons();
}

void FMImportViewController::updateImportButtons() {
    Value figma = selectedFigmaEntry();
    auto sketch = selectedSketchDocument();
    // For a Figma row, Import Selected needs a non-empty "node_ids" array; Import All and the
    // scale are always enabled.
    if (figma.isDictionary()) {
        const Value& ids = figma["node_ids"];
        importSelectedButton->setEnabled(ids.isArray() && ids.size() > 0);
        importAllButton->setEnabled(true);
        scaleSelector->setEnabled(true);
    } else if (sketch && *sketch < sketchDocuments_.size()) {
        const SketchDocument& document = sketchDocuments_[*sketch];
        // A known selected-layer count decides; without one, whether the document has any layers
        // decides.
        importSelectedButton->setEnabled(document.selectedLayerCount ? *document.selectedLayerCount > 0
                                                                     : document.containsLayers);
        const bool artboards = document.artboardCount > 0;
        importAllButton->setEnabled(artboards);
        scaleSelector->setEnabled(artboards);
        // With artboards the information is cleared, replacing the tip shown before.
        setInformation(artboards ? "" : localized("⚠️ Document needs an artboard to be imported"));
    } else {
        importSelectedButton->setEnabled(false);
        importAllButton->setEnabled(false);
        scaleSelector->setEnabled(false);
    }
}

// Numeric "imported" and "total" give a determinate bar: 3 of 8 is 0.375, or 375 of 1000. A total
// of 0 gives 0, and values above the total clamp to 1000.
void FMImportViewController::progressUpdate(const Value::Dictionary& info) {
    const Value& imported = info.get("imported");
    const Value& total = info.get("total");
    if (imported.isNumber() && total.isNumber()) {
        const Value& name = info.get("artboardName");
        if (name.isString() && !name.asString().empty())
            setStatus(format(localized("Rendering artboard %i of %i: %@"), static_cast<int>(imported.asInteger()),
                             static_cast<int>(total.asInteger()), name.asString()));
        else
            setStatus(format(localized("Rendering artboard %i of %i..."), static_cast<int>(imported.asInteger()),
                             static_cast<int>(total.asInteger())));
        setIndeterminate(false);
        const double fraction = total.asReal() != 0 ? imported.asReal() / total.asReal() : 0;
        progress->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
    } else {
        setStatus(localized("Sketch is rendering..."));
        setIndeterminate(true);
    }
}

// The flag makes updateAppStatus show "Connecting to Figma..." until a token arrives; the
// connected branch then clears it.
void FMImportViewController::figmaHandshake() {
    figmaHandshakeInProgress_ = true;
    updateAppStatus();
}

void FMImportViewController::resigningActive() { setInformation("-"); }

// ---- Imports ---------------------------------------------------------------------------------------------------

void FMImportViewController::importPreferringJustSelection(bool justSelection) {
    // Tab 0 is Sketch; any other tab is Figma.
    if (currentTab_ == 0)
        sketchImportPreferringJustSelection(justSelection);
    else
        figmaImportPreferringJustSelection(justSelection);
}

void FMImportViewController::sketchImportPreferringJustSelection(bool justSelection) {
    // Set before updateAppStatus so it shows the executing view and locks the tabs.
    isImporting_ = true;
    setStatus(localized("Beginning Import..."));
    updateAppStatus();
    const double scale = selectedScale();
    // With no Sketch row chosen, document 0 is exported.
    const int64_t documentIndex = static_cast<int64_t>(selectedSketchDocument().value_or(0));
    QPointer<FMImportViewController> self(this);
    // The backend is held by the job itself, so it stays alive if the controller is deleted.
    auto backend = backend_;
    // (The exception's own text goes to the failure log; the sheet says "Import Failed.")
    auto importFailed = [self](const JobFailure& failure, const std::string& line) {
        mainQueue().async([self, log = std::string(failure.what), line] {
            if (self) self->sketchFailure(log, line.empty() ? std::string("?") : line);
        });
    };
    auto import = [self, backend, justSelection, documentIndex, scale, importFailed] {
        // An exception out of the import (memory that could not be had) fails it as its other failures do, with
        // the versions line as far as it is known by then.
        std::string line;
        // runJob runs the body on this background thread and returns a failure when it throws; the
        // body's captured line survives for the report.
        const auto failed = runJob("importing from Sketch", [&] {
            const std::string fablemark = versionOr(importBundleInfo("CFBundleShortVersionString"));
            line = format("sk ?.?.? -> fm %@", fablemark);  // until Sketch is found
            int error = 1;
            SketchApplicationPtr sketch = backend->getSketch(&error);
            // A failed lookup passes a null application to the export.
            if (error != 0) sketch = nullptr;
            if (sketch) line = format("sk %@ -> fm %@", versionOr(sketch->shortVersion), fablemark);
            // The export blocks this background thread until Sketch is done.
            auto [dataPath, log] = backend->sketchExport(sketch, justSelection, documentIndex, scale);
            auto fail = [self, line](std::string text) {
                mainQueue().async([self, line, text] {
                    if (self) self->sketchFailure(text, line);
                });
            };
            // Each failing path queues sketchFailure with the versions line known at that point,
            // then ends the job.
            if (!dataPath) return fail("nil export_data_file. " + log);
            mainQueue().async([self] {
                if (self) self->setStatus(localized("Reading Sketch Layout..."));
            });
            FMPrototypePtr prototype = backend->prototypeFromJSONAtPath(*dataPath);
            if (!prototype) return fail("JSON convert. " + log);
            // The folder holding the data file is removed only after a successful conversion;
            // failures leave it in place.
            files::removeItem(files::deletingLastPathComponent(*dataPath));
            // The merge runs on the main thread, against the controller's editor.
            mainQueue().async([self, prototype, fail] {
                if (!self || !self->isAttached()) return;
                self->setStatus(localized("Merging Sketch and Fablemark Assets..."));
                // Events are processed for 0.1 s so the label repaints; the sheet may close
                // meanwhile, hence the check after it.
                RunLoop::runFor(0.1);  // lets the status be drawn
                if (!self || !self->isAttached()) return;
                FMEditControllerPtr editor = self->editor_;
                if (!editor) return fail("nil editor");
                FMScreenPtr current = editor->currentScreen();
                // Merges into the current screen's prototype when there is one, else into the
                // editor's prototype.
                FMPrototypePtr target = current && current->prototype() ? current->prototype() : editor->prototype();
                self->backend_->merge(*editor, target, prototype);
                if (editor->undoManager()) editor->undoManager()->setOriginalActionName(localized("Sketch Import"));
                self->dismissSheet();
            });
        });
        if (failed) importFailed(*failed, line);
    };
    // No thread to be had for the import fails it at once.
    globalQueue().async(std::move(import), [importFailed](const JobFailure& failure) { importFailed(failure, {}); });
}

void FMImportViewController::sketchFailure(const std::string& log, const std::string& versions) {
    // The log combines support instructions, the support address, the versions line, the system
    // line from osVersion and the failure text.
    writeImportFailureLog(
        "Update Fablemark and Sketch to the latest versions to see if that fixes import. If it "
        "doesn't, email:\n1. This file\n2.The Sketch file\n to " +
        importSetting(ImportSettingKey::SupportEmail) +
        format("\nversions:%@\nos:%@\nlog:\n%@", versions, osVersion(), log));
    setStatus(localized("Import Failed."));
    whyFailButton->show();
    cancelButton->setText(q(localized("Close")));
    NSBeep();
    // Refreshes the stored Sketch compatibility after the failure.
    backend_->updateSketchCompatibility();
}

void FMImportViewController::figmaImportPreferringJustSelection(bool justSelection) {
    // The completion updates stats without holding the controller; it is reset here for this
    // import.
    stats = ImportStats{};
    importStart_ = importWallTime();
    isImporting_ = true;
    setStatus(localized("Beginning Import..."));
    updateAppStatus();
    progress->show();

    // An entry that cannot be imported starts nothing: the sheet says so and goes back to preparation.
    auto refuse = [this](const char* logText) {
        logLine(logText);
        isImporting_ = false;
        updateAppStatus();
        setInformation(localized("⚠️ This Figma document can't be imported. Choose another one."));
    };
    Value entry = selectedFigmaEntry();
    if (!entry.isDictionary()) return refuse("File info isn't a dictionary");
    if (!entry["file_key"].isString()) return refuse("File key isn't a string");

    std::set<std::string> nodeIDs;
    // Node IDs are sent only for Import Selected; Import All sends an empty set. Non-string IDs
    // are skipped.
    if (justSelection && entry["node_ids"].isArray())
        for (const Value& id : entry["node_ids"].asArray())
            if (id.isString()) nodeIDs.insert(id.asString());
    std::optional<std::string> canvasID;
    if (entry["canvas_id"].isString()) canvasID = entry["canvas_id"].asString();

    QPointer<FMImportViewController> self(this);
    // A fraction below 0 shows a busy bar; otherwise 0.42, for example, sets 420 of 1000.
    FigmaProgress onProgress = [self](const std::string& status, float fraction) {
        mainQueue().async([self, status, fraction] {
            if (!self) return;
            self->setStatus(status);
            self->setIndeterminate(fraction < 0);
            if (fraction >= 0)
                self->progress->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0f, 1.0f) * 1000)));
        });
    };
    // The backend may call this on any thread; a non-null prototype means success.
    FigmaCompletion onDone = [self, onProgress](FMPrototypePtr prototype, std::optional<std::string> message,
                                                std::string log) {
        if (prototype) {
            const double converted = importWallTime();
            onProgress(localized("Converting to Fablemark Format..."), -1);
            stats.convertTime = importWallTime() - converted;
            onProgress(localized("Merging with Fablemark document"), -1);
            // The merge is queued twice, so it runs after the status updates already on the main
            // queue and those queued while the outer block waited.
            mainQueue().async([self, prototype] {
                mainQueue().async([self, prototype] {
                    if (!self || !self->isAttached()) return;
                    const double start = importWallTime();
                    if (FMEditControllerPtr editor = self->editor_)
                        self->backend_->merge(*editor, editor->prototype(), prototype);
                    // isImporting_ is cleared after the sheet is dismissed, once the merge is
                    // done.
                    self->dismissSheet();
                    self->isImporting_ = false;
                    stats.mergeTime = importWallTime() - start;
                    stats.totalTime = importWallTime() - self->importStart_;
                    if (UserDefaults::standardUserDefaults().boolForKey(kPerfLogging)) self->printTimingReport();
                });
            });
        } else {
            // On failure the backend's message, or a default, is shown, the log is written and
            // "Why did it fail?" offered; the tabs stay locked.
            mainQueue().async([self, message, log] {
                if (!self) return;
                self->setStatus(message ? *message : localized("Couldn't Import Document"));
                self->progress->hide();
                writeImportFailureLog(log);
                self->whyFailButton->show();
                self->cancelButton->setText(q(localized("Close")));
            });
        }
    };
    // The chosen float scale goes to the backend as its import scale.
    backend_->importFigmaDoc(entry["file_key"].asString(), canvasID, nodeIDs, onDone, onProgress, selectedScale());
}

// Shares are percentages of the total time: 0.5 s of 4 s is lround(12.5) = 13. share and ratio
// give 0 when the whole is 0.
void FMImportViewController::printTimingReport() const {
    const ImportStats& s = stats;
    auto line = [](const std::string& text) { logLine("[IMPORT PERF] " + text); };
    auto share = [](double part, double whole) -> long { return whole > 0 ? std::lround(part / whole * 100) : 0; };
    auto ratio = [](uint64_t part, uint64_t whole) -> long {
        return whole ? std::lround(static_cast<double>(part) / static_cast<double>(whole) * 100) : 0;
    };
    line("-------------------------------------");
    line(format("node data dl  %10fs %3li%%", s.nodeDownloadTime, share(s.nodeDownloadTime, s.totalTime)));
    line(format("local render  %10fs %3li%%", s.localRenderTime, share(s.localRenderTime, s.totalTime)));
    line(format("remote render %10fs %3li%%", s.remoteRenderTime, share(s.remoteRenderTime, s.totalTime)));
    line(format("image dl      %10fs %3li%%", s.imageDownloadTime, share(s.imageDownloadTime, s.totalTime)));
    line(format("convert       %10fs %3li%%", s.convertTime, share(s.convertTime, s.totalTime)));
    line(format("merge         %10fs %3li%%", s.mergeTime, share(s.mergeTime, s.totalTime)));
    line("---");
    line(format("total         %10fs", s.totalTime));
    line("\n");
    // Remote and local image counts are each the rendered plus cached ones.
    const uint64_t remote = s.remoteRenderedCount + s.remoteCachedCount;
    const uint64_t local = s.localRenderedCount + s.localCachedCount;
    line(format("layers:           %-4zu", static_cast<size_t>(s.layerCount)));
    line(format("images:           %-4zu (%3li%% layers)", static_cast<size_t>(s.imageCount),
                ratio(s.imageCount, s.layerCount)));
    line(format("    remote:       %-4zu (%3li%% images)", static_cast<size_t>(remote), ratio(remote, s.imageCount)));
    line(format("        rendered: %-4zu (%3li%% images) (%3li%% remote)", static_cast<size_t>(s.remoteRenderedCount),
                ratio(s.remoteRenderedCount, s.imageCount), ratio(s.remoteRenderedCount, remote)));
    line(format("        cached:   %-4zu (%3li%% images) (%3li%% remote)", static_cast<size_t>(s.remoteCachedCount),
                ratio(s.remoteCachedCount, s.imageCount), ratio(s.remoteCachedCount, remote)));
    line(format("    local:        %-4zu (%3li%% images)", static_cast<size_t>(local), ratio(local, s.imageCount)));
    line(format("        rendered: %-4zu (%3li%% images) (%3li%% local)", static_cast<size_t>(s.localRenderedCount),
                ratio(s.localRenderedCount, s.imageCount), ratio(s.localRenderedCount, local)));
    line(format("        cached:   %-4zu (%3li%% images) (%3li%% local)", static_cast<size_t>(s.localCachedCount),
                ratio(s.localCachedCount, s.imageCount), ratio(s.localCachedCount, local)));
    // Bytes × 8 / 1,000,000 / seconds gives megabits per second: 2,000,000 B in 4 s is 4 mbps. The
    // average size is per remotely rendered image.
    if (s.remoteRenderedCount > 0)
        line(format("download: %f mbps, total size: %zu B, avg size: %li B",
                    s.imageDownloadTime > 0
                        ? 8.0 * static_cast<double>(s.downloadedBytes) / 1000000.0 / s.imageDownloadTime
                        : 0.0,
                    static_cast<size_t>(s.downloadedBytes),
                    std::lround(static_cast<double>(s.downloadedBytes) / static_cast<double>(s.remoteRenderedCount))));
    line("-------------------------------------");
}

// ---- Other actions ---------------------------------------------------------------------------------------------

void FMImportViewController::whyFailClicked() {
    // Opens the failure log file; when that fails, the help section on failed imports opens
    // instead; then the sheet closes.
    if (!backend_->openURL(URL::fileURLWithPath(importFailureLogPath()))) backend_->openURL(docsURL("#importfailed"));
    dismissSheet();
}

// Opens the import help section, then closes the sheet.
void FMImportViewController::helpClicked() {
    backend_->openURL(docsURL("#import"));
    dismissSheet();
}

// The token and handshake notifications observed in the constructor bring the outcome back to the
// sheet.
void FMImportViewController::connectToFigmaClicked() { backend_->showFigmaOAuth(); }

}  // namespace fm
