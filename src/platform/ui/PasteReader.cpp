#include "platform/ui/PasteReader.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QString>
#include <QUrl>

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dispatch/DelayedCall.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/media/MediaFileType.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ClipboardFetch.h"
#include "platform/ui/TextFields.h"

namespace fm {

namespace {

constexpr const char* kURIList = "text/uri-list";
// How long a paste waits before it shows in its window: one that comes at once never flashes a bar.
constexpr double kShowPendingAfter = 0.25;

// ---- what of the owner's types a paste reads (any thread) ----

// The owner's MIME types that give a kind a paste takes, best first.
std::vector<std::string> sourcesOfKind(const std::string& kind) {
    if (kind == "text/plain") return {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"};
    if (kind == "text/rtf") return {"text/rtf", "application/rtf", "text/richtext"};
    return {kind};
}

bool offers(const std::vector<std::string>& offered, const std::string& type) {
    return std::find(offered.begin(), offered.end(), type) != offered.end();
}

// What of the owner's types a paste of `kinds` reads, and as which kind: the list of files, the other kinds, and
// the first picture or sound last (the largest; an owner that stops there has given the rest).
struct Reading {
    std::vector<ClipboardFetch::Wanted> wanted;
    std::vector<std::string> kindOf;  // per wanted: the kind it gives ("" for the picture or sound)
};

Reading chooseReading(const PasteKinds& kinds, const std::vector<std::string>& offered) {
    Reading reading;
    const bool media = kinds.mostMediaBytes > 0;
    if (media && offers(offered, kURIList)) {
        reading.wanted.push_back({kURIList, kinds.mostMediaBytes});
        reading.kindOf.push_back(kURIList);
    }
    for (const auto& [kind, most] : kinds.others) {
        for (const auto& source : sourcesOfKind(kind)) {
            if (!offers(offered, source)) continue;
            reading.wanted.push_back({source, most});
            reading.kindOf.push_back(kind);
            break;
        }
    }
    for (const auto& type : offered) {
        if (!media) break;
        if (pasteboardTypeForMimeType(type).empty()) continue;
        reading.wanted.push_back({type, kinds.mostMediaBytes});
        reading.kindOf.push_back({});
        break;
    }
    return reading;
}

bool holdsPicture(const PasteboardItem& item) {
    const std::string type = item.availableTypeFromArray({kUTTypeImage});
    const auto* data = type.empty() ? nullptr : item.dataForType(type);
    return data && !data->empty();
}

// One kind read of another program's clipboard, other than the picture or sound.
struct Part {
    std::string kind, mimeType;
    ClipboardFetch::Item item;
};

// What the clipboard thread hands back: another program's clipboard as fetched (its picture or sound in `media`,
// checked), or this program's own items, checked.
struct Finished {
    uint64_t id = 0;
    bool unreadable = false;
    ClipboardFetch::Failure why = ClipboardFetch::Failure::None;
    std::vector<Part> parts;
    PasteboardItem media;
    std::vector<PasteboardItem> items;
};

struct Request {
    uint64_t id = 0;
    PasteKinds kinds;
    bool fetch = false;  // another program's clipboard; else `items` to check
    std::string display;
    std::vector<PasteboardItem> items;
};

// Runs on the clipboard thread: nothing of Qt.
Finished carryOut(Request& request, const ClipboardFetch::Stop& stop) {
    Finished finished;
    finished.id = request.id;
    const auto& check = request.kinds.check;
    if (!request.fetch) {
        for (auto& item : request.items)
            if (check && holdsPicture(item)) check(item, stop.flag());
        finished.items = std::move(request.items);
        return finished;
    }
    Reading reading;
    auto fetched = ClipboardFetch::fetch(
        request.display,
        [&](const std::vector<std::string>& offered) {
            reading = chooseReading(request.kinds, offered);
            return reading.wanted;
        },
        &stop, request.kinds.selection, &finished.why);
    if (!fetched) {
        finished.unreadable = true;
        return finished;
    }
    for (auto& item : *fetched) {
        size_t at = 0;
        while (at < reading.wanted.size() && reading.wanted[at].mimeType != item.mimeType) ++at;
        if (at == reading.wanted.size()) continue;
        const std::string& kind = reading.kindOf[at];
        if (!kind.empty()) {
            finished.parts.push_back({kind, item.mimeType, std::move(item)});
            continue;
        }
        const std::string type = pasteboardTypeForMimeType(item.mimeType);
        if (item.tooLarge)
            finished.media.setDataTooLarge(type, item.claimedBytes, item.cut);
        else
            finished.media.setData(type, std::move(item.bytes));  // moved, never copied
    }
    if (check && holdsPicture(finished.media)) check(finished.media, stop.flag());
    return finished;
}

// ---- the clipboard thread ----

// The program's one thread for clipboard work: one request at a time, the newest replacing one not yet begun and
// stopping the one under way. It calls nothing of Qt; what it finishes is picked up on the main thread (an eventfd
// that a socket notifier watches).
class ClipboardThread {
public:
    // Made on first use, on the main thread; never destroyed (the end at exit still finds it).
    static ClipboardThread& shared() {
        static ClipboardThread* thread = new ClipboardThread;
        return *thread;
    }

    void submit(Request request) {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        if (!thread_.joinable()) {
            // No thread to read it on (an address-space limit): the paste says so; the next one tries again.
            if (const auto failed = runJob("paste: starting the clipboard thread",
                                           [this] { thread_ = std::thread([this] { run(); }); })) {
                hand(Finished{request.id, true, ClipboardFetch::failureOf(*failed), {}, {}, {}});
                return;
            }
            std::atexit([] { ClipboardThread::shared().end(); });
        }
        next_ = std::move(request);
        if (busy_) stop_.request();
        wake_.notify_one();
    }
    void stopCurrent() {
        std::lock_guard lock(mutex_);
        next_.reset();
        if (busy_) stop_.request();
    }
    void end() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            next_.reset();
            stop_.request();
            wake_.notify_one();
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }
    std::deque<Finished> takeFinished() {
        uint64_t count = 0;
        while (::read(finishedFd_, &count, sizeof count) < 0 && errno == EINTR) {}
        std::lock_guard lock(mutex_);
        return std::exchange(finished_, {});
    }
    int finishedFd() const { return finishedFd_; }

private:
    ClipboardThread() : finishedFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void run() {
        for (;;) {
            Request request;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return ending_ || next_.has_value(); });
                if (ending_) return;
                request = std::move(*next_);
                next_.reset();
                busy_ = true;
                stop_.reset();
            }
            std::optional<Finished> finished;
            // (the check's decode, or the items' assembly, running out of memory, mostly)
            if (const auto failed = runJob("paste: reading the clipboard",
                                           [&] { finished = carryOut(request, stop_); }))
                finished = Finished{request.id, true, ClipboardFetch::failureOf(*failed), {}, {}, {}};
            request = Request();
            {
                std::lock_guard lock(mutex_);
                busy_ = false;
                // (A paste whose end cannot be handed over, for want of memory, is not told: the next one replaces it.)
                if (!stop_.requested() && !ending_)
                    runJob("paste: handing the clipboard over", [&] { hand(std::move(*finished)); });
            }
            finished.reset();
            // The transfer's replies and pieces were freed into this thread's malloc arena, which would keep them
            // (tens of megabytes a paste): given back.
            ::malloc_trim(0);
        }
    }

    // To the main thread (the lock held).
    void hand(Finished finished) {
        finished_.push_back(std::move(finished));
        const uint64_t one = 1;
        while (::write(finishedFd_, &one, sizeof one) < 0 && errno == EINTR) {}
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Request> next_;
    bool busy_ = false;
    bool ending_ = false;
    ClipboardFetch::Stop stop_;
    std::deque<Finished> finished_;
    const int finishedFd_;
    std::thread thread_;
};

// ---- what the main thread makes of it ----

QByteArray qByteArrayOf(const std::vector<uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}
std::vector<uint8_t> byteVectorOf(const QByteArray& data) { return std::vector<uint8_t>(data.begin(), data.end()); }

// HTML another program sends may be UTF-16 (with or without its byte-order mark), as browsers send it.
std::vector<uint8_t> htmlInUTF8(std::vector<uint8_t> bytes) {
    if (bytes.size() < 2) return bytes;
    const uint8_t a = bytes[0], b = bytes[1];
    const bool utf16 = (a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF) || (a != 0 && b == 0) || (a == 0 && b != 0);
    if (!utf16) return bytes;
    QString text;
    if (a == 0xFE || (a == 0 && b != 0)) {
        for (size_t at = 0; at + 1 < bytes.size(); at += 2)
            text.append(QChar(char16_t((bytes[at] << 8) | bytes[at + 1])));
    } else {
        for (size_t at = 0; at + 1 < bytes.size(); at += 2)
            text.append(QChar(char16_t(bytes[at] | (bytes[at + 1] << 8))));
    }
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return byteVectorOf(text.toUtf8());
}

// The encoded URLs of the local files a list of URLs names.
std::vector<std::string> localFilesOf(const std::vector<uint8_t>& list) {
    std::vector<std::string> files;
    for (const QByteArray& line : qByteArrayOf(list).split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#')) continue;
        const QUrl url = QUrl::fromEncoded(trimmed);
        if (url.isLocalFile()) files.push_back(url.toEncoded().toStdString());
    }
    return files;
}

// A paste's items: one per local file named, the picture or sound joined to the first; without files, one item
// of the media and every other kind (those over their most marked too large).
std::vector<PasteboardItem> assembleItems(const std::vector<std::string>& files, PasteboardItem media,
                                          std::vector<Part> others) {
    std::vector<PasteboardItem> items = pasteboardItemsOfFiles(files, std::move(media));
    if (!files.empty() || others.empty()) return items;
    if (items.empty()) items.emplace_back();
    for (auto& part : others) {
        if (part.item.tooLarge)
            items.front().setDataTooLarge(part.kind, part.item.claimedBytes, part.item.cut);
        else
            items.front().setData(part.kind, std::move(part.item.bytes));
    }
    return items;
}

// The content of what another program sent.
ClipboardContent contentOfFetch(Finished finished) {
    ClipboardContent content;
    if (finished.unreadable) {
        content.unreadable = true;
        content.why = finished.why;
        return content;
    }
    std::vector<std::string> files;
    std::vector<Part> others;
    for (auto& part : finished.parts) {
        if (part.kind == kURIList) {
            if (!part.item.tooLarge) files = localFilesOf(part.item.bytes);
            continue;
        }
        if (!part.item.tooLarge) {
            if (part.kind == "text/plain" && part.mimeType == "STRING")
                part.item.bytes = byteVectorOf(QString::fromLatin1(qByteArrayOf(part.item.bytes)).toUtf8());
            else if (part.kind == "text/html")
                part.item.bytes = htmlInUTF8(std::move(part.item.bytes));
        }
        others.push_back(std::move(part));
    }
    content.items = assembleItems(files, std::move(finished.media), std::move(others));
    return content;
}

// The items of this program's own clipboard (Qt's data) as a paste of `kinds` takes them, unchecked: what passes a
// kind's most is marked too large, as from another program.
std::vector<PasteboardItem> itemsOfOwnClipboard(const QMimeData& data, const PasteKinds& kinds) {
    std::vector<PasteboardItem> items;
    if (kinds.mostMediaBytes > 0) items = dropItemsFromMimeData(data);
    for (auto& item : items) {
        for (const auto& type : item.types()) {
            const auto* bytes = item.dataForType(type);
            if (type != kPasteboardTypeFileURL && bytes && bytes->size() > kinds.mostMediaBytes)
                item.setDataTooLarge(type, bytes->size());
        }
    }
    for (const auto& item : items)
        if (item.dataForType(kPasteboardTypeFileURL)) return items;
    PasteboardItem item = items.empty() ? PasteboardItem() : std::move(items.front());
    for (const auto& [kind, most] : kinds.others) {
        std::optional<QByteArray> bytes;
        if (kind == "text/plain") {
            if (data.hasText()) bytes = data.text().toUtf8();
        } else if (kind == "text/html") {
            if (data.hasHtml()) bytes = data.html().toUtf8();
        } else {
            for (const auto& source : sourcesOfKind(kind)) {
                if (!data.hasFormat(QString::fromStdString(source))) continue;
                bytes = data.data(QString::fromStdString(source));
                break;
            }
        }
        if (!bytes) continue;
        if (uint64_t(bytes->size()) > most)
            item.setDataTooLarge(kind, uint64_t(bytes->size()));
        else
            item.setData(kind, byteVectorOf(*bytes));
    }
    if (item.types().empty()) return {};
    return {item};
}

// ---- the pending paste ----

// "Pasting from the clipboard...", with its Cancel button, at the foot of the window the paste was asked in.
class PendingPasteBar : public QFrame {
public:
    explicit PendingPasteBar(QWidget* window) : QFrame(window) {
        setObjectName("PendingPaste");
        setStyleSheet(
            "QFrame#PendingPaste { background: rgb(48, 48, 48); border-radius: 6px; }"
            "QFrame#PendingPaste QLabel { color: white; }");
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(14, 6, 8, 6);
        layout->setSpacing(12);
        layout->addWidget(new QLabel(QString::fromStdString(localized("Pasting from the clipboard...")), this));
        auto* cancel = new QPushButton(QString::fromStdString(localized("Cancel")), this);
        cancel->setFocusPolicy(Qt::NoFocus);  // the keyboard stays where the user edits
        connect(cancel, &QPushButton::clicked, this, [] { cancelPendingPaste(); });
        layout->addWidget(cancel);
        window->installEventFilter(this);
        place();
        raise();
        show();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) place();
        return false;
    }

private:
    void place() {
        auto* window = parentWidget();
        adjustSize();
        move((window->width() - width()) / 2, window->height() - height() - 16);
    }
};

struct Pending {
    uint64_t id = 0;
    std::function<void(ClipboardContent)> done;
    QPointer<QWidget> window;
    QPointer<PendingPasteBar> bar;
};

// Escape in the window of a pending paste cancels it, outside text fields (where it is theirs) and open menus.
class EscapeCancelsPaste : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

struct ReaderState {
    Pending pending;
    uint64_t lastId = 0;
    QPointer<QSocketNotifier> notifier;
    QPointer<EscapeCancelsPaste> escape;
};

ReaderState& state() {
    static ReaderState* reader = new ReaderState;  // never destroyed: not after the application
    return *reader;
}

void endPending() {
    Pending& pending = state().pending;
    cancelPreviousPerformRequests(&state(), "showPendingPaste");
    if (pending.bar) {
        pending.bar->hide();
        pending.bar->deleteLater();  // its Cancel button may be what ends the paste
    }
    pending = Pending();
}

bool EscapeCancelsPaste::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const Pending& pending = state().pending;
    if (!pending.id || key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !pending.window || widget->window() != pending.window->window()) return false;
    if (QApplication::activePopupWidget() || textFieldOf(QApplication::focusWidget())) return false;
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();  // the key comes here as a key press, not to a shortcut
        return true;
    }
    cancelPendingPaste();
    return true;
}

void deliverFinished() {
    for (Finished& finished : ClipboardThread::shared().takeFinished()) {
        Pending& pending = state().pending;
        if (finished.id != pending.id) continue;  // cancelled or replaced meanwhile
        ClipboardContent content;
        if (!finished.items.empty())
            content.items = std::move(finished.items);
        else
            content = contentOfFetch(std::move(finished));
        const auto done = std::move(pending.done);
        endPending();
        done(std::move(content));
    }
}

// Hands the request to the clipboard thread; the paste is pending until it comes back.
void submit(Request request, QWidget* window, std::function<void(ClipboardContent)> done) {
    ReaderState& reader = state();
    if (!reader.notifier) {
        reader.notifier = new QSocketNotifier(ClipboardThread::shared().finishedFd(), QSocketNotifier::Read,
                                              QCoreApplication::instance());
        QObject::connect(reader.notifier, &QSocketNotifier::activated, [] { deliverFinished(); });
    }
    if (!reader.escape) {
        reader.escape = new EscapeCancelsPaste;
        reader.escape->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(reader.escape);
    }
    reader.pending = {request.id, std::move(done), window ? window->window() : nullptr, nullptr};
    performAfter(
        &reader, "showPendingPaste",
        [] {
            Pending& pending = state().pending;
            if (!pending.id || !pending.window || pending.bar) return;
            pending.bar = new PendingPasteBar(pending.window);
            logLine("paste: waiting for the clipboard (shown in its window; Escape or Cancel stops it)");
        },
        kShowPendingAfter);
    ClipboardThread::shared().submit(std::move(request));
}

}  // namespace

void readClipboardForPaste(PasteKinds kinds, QWidget* window, std::function<void(ClipboardContent)> done) {
    ReaderState& reader = state();
    if (reader.pending.id) {
        logLine("paste: a new paste replaces the one still waiting for the clipboard");
        endPending();
        ClipboardThread::shared().stopCurrent();
    }
    Request request;
    request.id = ++reader.lastId;
    if (!ClipboardFetch::applies(kinds.selection)) {
        // This program's own clipboard (or no other program's where the display is not X11): Qt's data.
        const auto mode = kinds.selection == ClipboardSelection::Primary ? QClipboard::Selection
                                                                         : QClipboard::Clipboard;
        if (const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode))
            request.items = itemsOfOwnClipboard(*data, kinds);
        const bool toCheck = kinds.check && std::any_of(request.items.begin(), request.items.end(), holdsPicture);
        if (!toCheck) {
            done(ClipboardContent{false, ClipboardFetch::Failure::None, std::move(request.items)});
            return;
        }
        // A picture's check decodes it: not on the main thread.
    } else {
        const char* display = std::getenv("DISPLAY");
        request.fetch = true;
        request.display = display ? display : "";
    }
    request.kinds = std::move(kinds);
    submit(std::move(request), window, std::move(done));
}

bool pasteIsPending() { return state().pending.id != 0; }

void cancelPendingPaste() {
    if (!state().pending.id) return;
    logLine("paste: cancelled");
    endPending();
    ClipboardThread::shared().stopCurrent();
}

void stopClipboardReading() { ClipboardThread::shared().end(); }

void showClipboardUnreadable(QWidget* window, ClipboardFetch::Failure why) {
    const char* happened = ": its owner did not send it";
    std::string body = localized("The application that holds it did not send it.");
    switch (why) {
    case ClipboardFetch::Failure::Refused:
        happened = ": its owner refused to send it";
        body = localized("The application that holds it refused to send it.");
        break;
    case ClipboardFetch::Failure::TooManyKinds:
        happened = ": its owner offers more kinds of data than a paste reads";
        body = localized("The application that holds it offers more kinds of data than Fablemark reads.");
        break;
    case ClipboardFetch::Failure::Garbled:
        happened = ": its owner sent part of it as another type of data";
        body = localized("The application that holds it sent it garbled: part of it came as another type of data.");
        break;
    case ClipboardFetch::Failure::Connection:
        happened = ": the connection to the display failed";
        body = localized("Fablemark's connection to the display failed while reading it. Try pasting again.");
        break;
    case ClipboardFetch::Failure::Memory:
        happened = ": not enough memory";
        body = jobFailureReason(JobFailure::Kind::Memory, localized("read it"));
        break;
    case ClipboardFetch::Failure::NoThread:
        happened = ": no thread could be started to read it";
        body = jobFailureReason(JobFailure::Kind::Thread, localized("read it"));
        break;
    case ClipboardFetch::Failure::Internal:
        happened = ": an internal error (logged above)";
        body = jobFailureReason(JobFailure::Kind::Internal, localized("read it"));
        break;
    case ClipboardFetch::Failure::None:
    case ClipboardFetch::Failure::NotSent: break;
    }
    logLine(std::string("paste: the clipboard could not be read") + happened);
    showAlertWithTitle(localized("The clipboard could not be read"), body, window);
}

Error pastedPictureUnreadableError() {
    return Error(errors::kFablemarkDomain, -1, localized("The picture could not be read"),
                 localized("It is damaged, or of a kind Fablemark does not read."));
}

Error pastedDataTooLargeError(PastedData kind, uint64_t bytes, uint64_t mostBytes, bool moreThanBytes) {
    struct Words {
        const char* title;
        const char* known;     // the size, then the most
        const char* moreThan;  // what had come, then the most
        const char* unknown;   // the most
    };
    static const Words kWords[] = {
        {"The Text Is Too Large", "The text on the clipboard has %@. Fablemark pastes text of at most %@.",
         "The text on the clipboard has more than %@. Fablemark pastes text of at most %@.",
         "The text on the clipboard has more than %@, the most Fablemark pastes."},
        {"The Picture Is Too Large", "The picture on the clipboard has %@. Fablemark pastes pictures of at most %@.",
         "The picture on the clipboard has more than %@. Fablemark pastes pictures of at most %@.",
         "The picture on the clipboard has more than %@, the most Fablemark pastes."},
        {"The Sound Is Too Large", "The sound on the clipboard has %@. Fablemark pastes sounds of at most %@.",
         "The sound on the clipboard has more than %@. Fablemark pastes sounds of at most %@.",
         "The sound on the clipboard has more than %@, the most Fablemark pastes."},
        {"The Layers Are Too Large", "The layers on the clipboard have %@. Fablemark pastes layers of at most %@.",
         "The layers on the clipboard have more than %@. Fablemark pastes layers of at most %@.",
         "The layers on the clipboard have more than %@, the most Fablemark pastes."},
    };
    const Words& words = kWords[size_t(kind)];
    const std::string most = byteCountString(int64_t(std::min<uint64_t>(mostBytes, INT64_MAX)));
    const std::string body = bytes > mostBytes
                                 ? format(localized(moreThanBytes ? words.moreThan : words.known),
                                          byteCountString(int64_t(std::min<uint64_t>(bytes, INT64_MAX))), most)
                                 : format(localized(words.unknown), most);
    return Error(errors::kFablemarkDomain, -3, localized(words.title), body);
}

}  // namespace fm
