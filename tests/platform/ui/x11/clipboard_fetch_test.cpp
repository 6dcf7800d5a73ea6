// Another program's clipboard read through the paste reader and the real fetch on a private X server (Qt's xcb
// platform; ctest runs this under tests/support/xvfb_run.py), from tests/support/clipboard_owner in each of its modes:
// what comes, when the fetch gives up, the memory it takes, that the main thread answers throughout, that a paste is
// one at a time and can be cancelled, that a paste stopped mid-transfer leaves nothing of it to the next, and that a
// broken connection is made again; and the text fields' pastes and context menus through it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIntValidator>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/dispatch/RunLoop.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Png.h"
#include "platform/ui/ClipboardFetch.h"
#include "platform/ui/PasteReader.h"
#include "platform/ui/QtMainLoop.h"
#include "platform/ui/TextFieldPaste.h"
#include "platform/ui/recording_presenter.h"
#include "platform/ui/ui_test_app.h"
#include "support/peak_memory.h"

namespace fm {
namespace {

// A noisy picture: its PNG about as large as its pixels, sent in pieces.
std::vector<uint8_t> noisyPNG(int width, int height) {
    Bitmap bitmap = Bitmap::make(width, height);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = bitmap.pixel(x, y);
            p[0] = uint8_t(random()), p[1] = uint8_t(random()), p[2] = uint8_t(random()), p[3] = 255;
        }
    return encodePNG(bitmap).value();
}

std::string writeFixture(const std::vector<uint8_t>& bytes, const char* name = "noisy.png") {
    const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

// tests/support/clipboard_owner in a mode, owning the clipboard (or, with "--primary" first, the PRIMARY selection)
// until it goes.
class Owner {
public:
    explicit Owner(const QStringList& arguments) {
        process_.start(QString::fromLocal8Bit(qgetenv("FM_CLIPBOARD_OWNER")), arguments);
        owning_ = waitSaid("owning", 1);
    }
    ~Owner() {
        process_.kill();
        process_.waitForFinished();
    }
    bool owning() const { return owning_; }
    // Whether it has said `word` `count` times (held: the requests it holds), waiting for that.
    bool waitSaid(const char* word, int count) {
        while (QString::fromLatin1(said_).split(QRegularExpression("\\s+")).count(QLatin1String(word)) < count) {
            if (!process_.waitForReadyRead(60000)) return false;
            said_ += process_.readAllStandardOutput();
        }
        return true;
    }
    // Held: answers the requests held so far.
    void release() {
        process_.write("send\n");
        process_.waitForBytesWritten();
    }

private:
    QProcess process_;
    QByteArray said_;
    bool owning_ = false;
};

struct Reading {
    ClipboardContent content;
    double seconds = 0;
    double longestStall = 0;  // the main thread's longest time without answering a 10 ms timer, in seconds
    double peakGrowthMB = 0;
    bool checkedOffTheMainThread = false;
};

Reading readWhileWatching(PasteKinds kinds) {
    Reading reading;
    const std::thread::id main = std::this_thread::get_id();
    kinds.check = [&reading, main](PasteboardItem& item, const std::atomic<bool>&) {
        reading.checkedOffTheMainThread = std::this_thread::get_id() != main;
        item.keep(std::string("checked"));  // as the picture's check keeps its decode
    };
    std::optional<ClipboardContent> got;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start();
    reading.peakGrowthMB = fm::testing::peakGrowthMB([&] {
        readClipboardForPaste(kinds, nullptr, [&](ClipboardContent content) { got = std::move(content); });
        runMainLoopUntil([&] { return got.has_value(); }, 300);
    });
    reading.seconds = clock.elapsed() / 1000.0;
    longest = std::max(longest, clock.elapsed() - last);
    reading.longestStall = longest / 1000.0;
    if (got) reading.content = std::move(*got);
    return reading;
}

PasteKinds pictureAndText(uint64_t mostMediaBytes) {
    PasteKinds kinds;
    kinds.others = {{"text/plain", 1 << 20}};
    kinds.mostMediaBytes = mostMediaBytes;
    return kinds;
}

// The body of the alert a paste that read nothing shows (its title checked).
std::string unreadableAlertBody(const ClipboardContent& content) {
    auto alerts = std::make_shared<RecordingPresenter>();
    const auto previous = setAlertPresenter(alerts);
    showClipboardUnreadable(nullptr, content.why);
    setAlertPresenter(previous);
    if (alerts->shown.size() != 1) return "(" + std::to_string(alerts->shown.size()) + " alerts)";
    EXPECT_EQ(alerts->shown.front().alert.messageText, "The clipboard could not be read");
    return alerts->shown.front().alert.informativeText;
}

constexpr const char* kNotSent = "The application that holds it did not send it.";

std::string textOf(const std::vector<uint8_t>* bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

class ClipboardFetchX11 : public ::testing::Test {
protected:
    void SetUp() override {
        testApplication();
        QtMainLoop::install();  // as the program runs: the main queue on Qt's loop, its timers answered
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb_run.py with QT_QPA_PLATFORM=xcb";
        ASSERT_FALSE(qgetenv("FM_CLIPBOARD_OWNER").isEmpty());
    }
    void TearDown() override { ClipboardFetch::setPatienceForTesting(0); }
};

TEST_F(ClipboardFetchX11, EveryKindAPasteFallsBackToComesFromAnOwnerOfAPictureAndText) {
    const std::vector<uint8_t> png = noisyPNG(700, 700);  // about 2 MB: sent in pieces
    const Owner owner({"serve", QString::fromStdString(writeFixture(png)), "Text beside"});
    ASSERT_TRUE(owner.owning());
    ASSERT_TRUE(ClipboardFetch::anotherProgramHoldsTheClipboard());
    const Reading reading = readWhileWatching(pictureAndText(64 << 20));
    ASSERT_FALSE(reading.content.unreadable);
    ASSERT_EQ(reading.content.items.size(), 1u);
    const PasteboardItem& item = reading.content.items.front();
    ASSERT_TRUE(item.dataForType("public.png"));
    EXPECT_TRUE(*item.dataForType("public.png") == png);
    EXPECT_EQ(textOf(item.dataForType("text/plain")), "Text beside");
    EXPECT_TRUE(reading.checkedOffTheMainThread);
    EXPECT_TRUE(item.kept().has_value()) << "what the check made of the picture did not come with it";
    EXPECT_LT(reading.longestStall, 1.0);
}

// Each misbehaving owner: the fetch gives up (at once where the owner tells it: its end, a size beyond the most),
// the main thread answering all along and the memory within the most a picture may take.
TEST_F(ClipboardFetchX11, AMisbehavingOwnerIsGivenUpWhileTheMainThreadAnswers) {
    const std::string picture = writeFixture(noisyPNG(1000, 1000));  // about 4 MB: pieces
    constexpr uint64_t kMost = 32 << 20;
    const struct {
        const char* mode;
        const char* text;  // offered beside the picture
        double patience;
        bool unreadable;
        const char* told;                // when unreadable: the alert's body
        std::vector<std::string> types;  // of the one item, when readable
        bool pictureTooLarge;
        double atLeast, below;  // seconds
    } cases[] = {
        // Lists a picture it never sends: the text it sends pastes, once the picture is given up.
        {"withhold-picture", "Text", 3, false, "", {"text/plain"}, false, 3, 60},
        // Answers nothing, not even what it holds.
        {"silent", "Text", 3, true, kNotSent, {}, false, 3, 60},
        // Pieces without end: the picture is too large once they pass the most; the text still comes.
        {"endless", "Text", 60, false, "", {"public.png", "text/plain"}, true, 0, 60},
        // Announces more than the most: too large before a piece comes.
        {"huge", "", 60, false, "", {"public.png"}, true, 0, 30},
        // Ends in the middle of its pieces: given up at once, not after the patience.
        {"dies", "", 60, true, kNotSent, {}, false, 0, 30},
        // Sends a piece of another type among the picture's: no part of it pastes, and the alert says it came
        // garbled.
        {"mistyped",
         "",
         60,
         true,
         "The application that holds it sent it garbled: part of it came as another type of data.",
         {},
         false,
         0,
         30},
        // Lists a picture and text and refuses to send either: said, not a paste that does nothing.
        {"refuses", "Text", 60, true, "The application that holds it refused to send it.", {}, false, 0, 30},
        // Lists more kinds than are read.
        {"many-kinds",
         "",
         60,
         true,
         "The application that holds it offers more kinds of data than Fablemark reads.",
         {},
         false,
         0,
         30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ClipboardFetch::setPatienceForTesting(c.patience);
        QStringList arguments{c.mode, QString::fromStdString(picture)};
        if (*c.text) arguments << c.text;
        const Owner owner(arguments);
        ASSERT_TRUE(owner.owning());
        const Reading reading = readWhileWatching(pictureAndText(kMost));
        EXPECT_EQ(reading.content.unreadable, c.unreadable);
        if (c.unreadable) EXPECT_EQ(unreadableAlertBody(reading.content), c.told);
        if (!c.unreadable) {
            ASSERT_EQ(reading.content.items.size(), 1u);
            const PasteboardItem& item = reading.content.items.front();
            EXPECT_EQ(item.types(), c.types);
            EXPECT_EQ(item.isDataTooLarge("public.png"), c.pictureTooLarge);
            if (c.pictureTooLarge) {
                EXPECT_TRUE(item.dataForType("public.png")->empty());
                // Given up where its pieces passed the most, it had more than what had come; announced, it had that.
                EXPECT_EQ(item.hadMoreThanClaimedBytes("public.png"), std::string(c.mode) == "endless");
            }
        }
        EXPECT_GE(reading.seconds, c.atLeast);
        EXPECT_LT(reading.seconds, c.below);
        EXPECT_LT(reading.longestStall, 1.0);
        // Pieces up to the most, and a reply: never what an owner announces beyond it, never a buffer that doubles.
        EXPECT_LT(reading.peakGrowthMB, kMost / double(1 << 20) + 24);
    }
}

// A kind over its most comes with no data, marked too large, with what its owner announced: the refusal names it.
TEST_F(ClipboardFetchX11, AKindOverItsMostComesMarkedTooLargeWithItsSize) {
    const std::vector<uint8_t> png = noisyPNG(700, 700);  // in pieces, its size announced
    const Owner owner({"serve", QString::fromStdString(writeFixture(png)), "Text beside"});
    ASSERT_TRUE(owner.owning());
    PasteKinds kinds;
    kinds.others = {{"text/plain", 4}};
    kinds.mostMediaBytes = 1 << 20;
    const Reading reading = readWhileWatching(kinds);
    ASSERT_FALSE(reading.content.unreadable);
    ASSERT_EQ(reading.content.items.size(), 1u);
    const PasteboardItem& item = reading.content.items.front();
    EXPECT_TRUE(item.isDataTooLarge("public.png"));
    EXPECT_EQ(item.claimedBytesOfDataTooLarge("public.png"), png.size());
    EXPECT_TRUE(item.isDataTooLarge("text/plain"));
    EXPECT_EQ(item.claimedBytesOfDataTooLarge("text/plain"), std::string("Text beside").size());
}

// A fetch stopped from another thread ends at once, however patient it is with a silent owner.
TEST_F(ClipboardFetchX11, AStoppedFetchEndsAtOnce) {
    const Owner owner({"silent"});
    ASSERT_TRUE(owner.owning());
    ClipboardFetch::Stop stop;
    std::optional<std::optional<std::vector<ClipboardFetch::Item>>> fetched;
    std::atomic<bool> asked{false};
    std::thread fetching([&] {
        fetched = ClipboardFetch::fetch(
            "",
            [&](const std::vector<std::string>&) {
                asked = true;
                return std::vector<ClipboardFetch::Wanted>();
            },
            &stop);
    });
    QElapsedTimer clock;
    clock.start();
    stop.request();
    fetching.join();
    EXPECT_LT(clock.elapsed(), 5000);  // the patience is 60 s
    ASSERT_TRUE(fetched.has_value());
    EXPECT_FALSE(fetched->has_value());
    EXPECT_FALSE(asked);
}

int threadsOfThisProcess() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// One paste at a time: a paste asked for while one waits replaces it, a cancelled one never completes, and the
// program keeps one thread (one connection) for it however many are asked; the next paste still reads.
TEST_F(ClipboardFetchX11, OnePasteAtATimeReplacedOrCancelled) {
    std::vector<std::string> completed;
    const auto completion = [&completed](std::string name) {
        return [&completed, name](ClipboardContent) { completed.push_back(name); };
    };
    {
        const Owner silent({"silent"});
        ASSERT_TRUE(silent.owning());
        const int before = threadsOfThisProcess();
        for (int i = 0; i < 30; ++i) {  // a held Ctrl+V
            readClipboardForPaste(pictureAndText(1 << 20), nullptr, completion("held " + std::to_string(i)));
            runMainLoopUntil([] { return false; }, 0.01);
            EXPECT_LE(threadsOfThisProcess(), before + 1) << i;
        }
        EXPECT_TRUE(pasteIsPending());
        cancelPendingPaste();
        EXPECT_FALSE(pasteIsPending());
    }
    const Owner served({"serve", "-", "Served text"});
    ASSERT_TRUE(served.owning());
    std::optional<ClipboardContent> got;
    readClipboardForPaste(pictureAndText(1 << 20), nullptr,
                          [&](ClipboardContent content) { got = std::move(content); });
    // The thread takes requests in order: by the time this one is read, the ones before it have ended.
    ASSERT_TRUE(runMainLoopUntil([&] { return got.has_value(); }, 60));
    ASSERT_EQ(got->items.size(), 1u);
    EXPECT_EQ(textOf(got->items.front().dataForType("text/plain")), "Served text");
    EXPECT_TRUE(completed.empty()) << completed.front();
}

// An owner that goes on sending every transfer it began (as toolkits do, until a timeout of their own), several at
// once, to the window and property that asked: a paste stopped in the middle of a transfer (by a second paste, or by
// Escape and a paste) leaves nothing of it to the next paste, which lands the owner's bytes whole, text and picture.
TEST_F(ClipboardFetchX11, APasteAfterOneStoppedMidTransferLandsTheOwnersBytes) {
    std::string text;
    for (int line = 0; text.size() < 40000; ++line) text += "Line " + std::to_string(line) + " of the owner's text.\n";
    const QString textFile = QString::fromStdString(writeFixture({text.begin(), text.end()}, "text.txt"));
    const std::vector<uint8_t> png = noisyPNG(120, 100);  // in some ten pieces, as the text
    const QString pngFile = QString::fromStdString(writeFixture(png));
    QWidget window;  // where Escape is pressed
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    int whole = 0;
    constexpr int kTries = 20;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const bool picture = attempt % 2 == 1, escape = attempt % 4 >= 2;
        SCOPED_TRACE(std::string(picture ? "picture" : "text") +
                     (escape ? ", Escape and a paste" : ", a second paste"));
        Owner owner(picture ? QStringList{"lingering", pngFile} : QStringList{"lingering", "-", "@" + textFile});
        ASSERT_TRUE(owner.owning());
        ASSERT_TRUE(runMainLoopUntil([] { return ClipboardFetch::applies(); }, 10));
        bool stoppedOneCompleted = false;
        readClipboardForPaste(pictureAndText(1 << 20), &window, [&](ClipboardContent) { stoppedOneCompleted = true; });
        ASSERT_TRUE(owner.waitSaid("sending", 1));
        if (escape) {
            QTest::keyClick(&window, Qt::Key_Escape);
            EXPECT_FALSE(pasteIsPending());
        }
        std::optional<ClipboardContent> got;
        readClipboardForPaste(pictureAndText(1 << 20), &window,
                              [&](ClipboardContent content) { got = std::move(content); });
        ASSERT_TRUE(runMainLoopUntil([&] { return got.has_value(); }, 60));
        EXPECT_FALSE(stoppedOneCompleted);
        ASSERT_FALSE(got->unreadable);
        ASSERT_EQ(got->items.size(), 1u);
        const std::vector<uint8_t>* landed = got->items.front().dataForType(picture ? "public.png" : "text/plain");
        ASSERT_TRUE(landed);
        if (picture ? *landed == png : textOf(landed) == text)
            ++whole;
        else
            ADD_FAILURE() << "landed " << landed->size() << " bytes that are not the owner's";
    }
    EXPECT_EQ(whole, kTries);
}

// The clipboard thread's connection to the display, broken under a paste (the X server closes it, as when the display
// goes), leaves that paste unreadable and is made again for the next one, which reads.
TEST_F(ClipboardFetchX11, AConnectionBrokenUnderAPasteIsMadeAgainForTheNext) {
    const std::vector<uint8_t> png = noisyPNG(100, 100);
    const QString picture = QString::fromStdString(writeFixture(png));
    for (const char* mode : {"breaks", "serve"}) {
        SCOPED_TRACE(mode);
        const Owner owner({mode, picture});
        ASSERT_TRUE(owner.owning());
        ASSERT_TRUE(runMainLoopUntil([] { return ClipboardFetch::applies(); }, 10));
        const Reading reading = readWhileWatching(pictureAndText(1 << 20));
        if (std::string(mode) == "breaks") {
            EXPECT_TRUE(reading.content.unreadable);
            // The program's own connection broke, not the owner's sending: the alert says so.
            EXPECT_EQ(unreadableAlertBody(reading.content),
                      "Fablemark's connection to the display failed while reading it. Try pasting again.");
            continue;
        }
        ASSERT_FALSE(reading.content.unreadable);
        ASSERT_EQ(reading.content.items.size(), 1u);
        ASSERT_TRUE(reading.content.items.front().dataForType("public.png"));
        EXPECT_TRUE(*reading.content.items.front().dataForType("public.png") == png);
    }
}

// The first paste of a process whose address space is limited to a little more than it takes (a thread's stack,
// 8 MiB, cannot be had): exits 0 when the paste comes back at once, unreadable for want of a thread, and the alert
// says so.
[[noreturn]] void pasteWithoutRoomForTheClipboardThread() {
    if (!fm::testing::limitAddressSpaceTo(4 << 20)) std::_Exit(4);
    std::optional<ClipboardContent> got;
    readClipboardForPaste(pictureAndText(1 << 20), nullptr,
                          [&](ClipboardContent content) { got = std::move(content); });
    runMainLoopUntil([&] { return got.has_value(); }, 60);
    if (!got) std::_Exit(2);
    if (!got->unreadable || got->why != ClipboardFetch::Failure::NoThread) std::_Exit(3);
    const bool told = unreadableAlertBody(*got) ==
                      "Fablemark could not start a thread to read it: the system is short of memory or of threads.";
    std::_Exit(told ? 0 : 5);
}

// Where no thread can be made to read the clipboard on, the paste says so; the failure to make the thread ended the
// program before. In a fresh process: the clipboard thread is made at the first paste.
using ClipboardFetchX11DeathTest = ClipboardFetchX11;
TEST_F(ClipboardFetchX11DeathTest, APasteWithoutRoomForItsThreadSaysNoThreadCouldBeStarted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pasteWithoutRoomForTheClipboardThread(), ::testing::ExitedWithCode(0), "");
}

// A paste whose reading an exception ends (here the picture's check throws, as its decode may) is told by what the
// exception stands for: memory, a thread, or an internal error whose own text goes to the log alone.
TEST_F(ClipboardFetchX11, APasteAnExceptionEndsIsToldByWhatItStandsFor) {
    const Owner owner({"serve", QString::fromStdString(writeFixture(noisyPNG(50, 50))), "Text beside"});
    ASSERT_TRUE(owner.owning());
    const struct {
        const char* thrown;
        std::function<void()> raise;
        const char* told;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "There was not enough memory to read it."},
        {"a thread's EAGAIN",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "Fablemark could not start a thread to read it: the system is short of memory or of threads."},
        {"logic_error", [] { throw std::logic_error("vector::_M_range_check: __n (which is 3)"); },
         "An internal error stopped it. Fablemark's log has the details."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thrown);
        PasteKinds kinds = pictureAndText(1 << 20);
        kinds.check = [&c](PasteboardItem&, const std::atomic<bool>&) { c.raise(); };
        std::optional<ClipboardContent> got;
        readClipboardForPaste(kinds, nullptr, [&](ClipboardContent content) { got = std::move(content); });
        ASSERT_TRUE(runMainLoopUntil([&] { return got.has_value(); }, 60));
        EXPECT_TRUE(got->unreadable);
        EXPECT_EQ(unreadableAlertBody(*got), c.told);
    }
}

// This program's own clipboard is Qt's data, read at once.
TEST_F(ClipboardFetchX11, TheProgramsOwnClipboardIsReadAtOnce) {
    QGuiApplication::clipboard()->setText("Own text");
    ASSERT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_FALSE(ClipboardFetch::anotherProgramHoldsTheClipboard());
    std::optional<ClipboardContent> got;
    readClipboardForPaste(pictureAndText(1 << 20), nullptr,
                          [&](ClipboardContent content) { got = std::move(content); });
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->items.size(), 1u);
    EXPECT_EQ(textOf(got->items.front().dataForType("text/plain")), "Own text");
}

// ---- text fields ----

// A text edit that refuses, where Qt's paste hands text in, a text holding "refused" (as the in-place text editor
// refuses a text too long).
class CheckingTextEdit : public QTextEdit {
public:
    using QTextEdit::QTextEdit;

protected:
    void insertFromMimeData(const QMimeData* source) override {
        if (source && source->text().contains("refused")) return;
        QTextEdit::insertFromMimeData(source);
    }
};

QString fieldText(QWidget* field) {
    if (auto* line = qobject_cast<QLineEdit*>(field)) return line->text();
    return static_cast<QTextEdit*>(field)->toPlainText();
}

// Whether this program has seen that another program took the selection: in the program the X server tells it
// before any key pressed later comes; keys sent straight to a widget come before it is told.
bool heldElsewhere(ClipboardSelection selection = ClipboardSelection::Clipboard) {
    return runMainLoopUntil([selection] { return ClipboardFetch::applies(selection); }, 10);
}

// A shown window with an active keyboard for the fields of a test.
class FieldWindow {
public:
    FieldWindow() {
        window_.resize(400, 200);
        window_.show();
        window_.activateWindow();
        QApplication::setActiveWindow(&window_);
        runMainLoopUntil([this] { return window_.isActiveWindow(); }, 10);
    }
    template <typename Field>
    Field* add(int row) {
        auto* field = new Field(&window_);
        field->setGeometry(10, 10 + 40 * row, 300, 30);
        field->show();
        return field;
    }

private:
    QWidget window_;
};

// Ctrl+V in a text field, with another program's text on the clipboard: the main thread goes on at once, and the text
// lands once read, at the field's cursor, through the field's own insertion (a validator refuses it, a text edit's
// insertFromMimeData may) and as an undo step of its own.
TEST_F(ClipboardFetchX11, CtrlVInATextFieldLandsThroughTheFieldsOwnInsertion) {
    FieldWindow window;
    auto* digits = window.add<QLineEdit>(0);
    digits->setValidator(new QIntValidator(digits));
    auto* edit = window.add<CheckingTextEdit>(1);
    edit->setAcceptRichText(false);
    const struct {
        const char* served;
        QWidget* field;
        const char* typed;
        int cursor;  // -1: where the typing left it
        const char* landed;
    } cases[] = {
        {"34", digits, "12", -1, "1234"},
        {"3x", digits, "12", 1, "12"},  // not a number: the validator refuses it
        {"34", edit, "ab", 1, "a34b"},
        {"refused", edit, "ab", 1, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.served) + " into " + c.field->metaObject()->className());
        const Owner owner({"serve", "-", c.served});
        ASSERT_TRUE(owner.owning() && heldElsewhere());
        if (auto* line = qobject_cast<QLineEdit*>(c.field))
            line->clear();
        else
            edit->clear();
        c.field->setFocus();
        QTest::keyClicks(c.field, c.typed);
        if (c.cursor >= 0) {
            if (auto* line = qobject_cast<QLineEdit*>(c.field)) {
                line->setCursorPosition(c.cursor);
            } else {
                QTextCursor cursor = edit->textCursor();
                cursor.setPosition(c.cursor);
                edit->setTextCursor(cursor);
            }
        }
        QTest::keyClick(c.field, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(fieldText(c.field), c.typed) << "read on the main thread";
        ASSERT_TRUE(runMainLoopUntil([] { return !pasteIsPending(); }, 30));
        EXPECT_EQ(fieldText(c.field), c.landed);
        if (c.field == digits && std::string(c.landed) != c.typed) {
            digits->undo();
            EXPECT_EQ(digits->text(), c.typed) << "the paste is an undo step of its own";
        }
    }
}

// The text lands in the field the paste was asked in, whatever has the keyboard when it comes; a field hidden, made
// read-only or gone by then drops it, and nothing lands elsewhere.
TEST_F(ClipboardFetchX11, APastedTextLandsInTheFieldItWasAskedInOrNowhere) {
    FieldWindow window;
    QPointer<QLineEdit> asked = window.add<QLineEdit>(0);
    auto* other = window.add<QLineEdit>(1);
    int finished = 0;
    QObject::connect(asked, &QLineEdit::editingFinished, [&finished] { ++finished; });
    Owner owner({"held", "-", "42"});
    ASSERT_TRUE(owner.owning() && heldElsewhere());
    const struct {
        const char* meanwhile;
        std::function<void()> change;
        bool lands;
    } cases[] = {
        {"the keyboard moved to another field", [&] { other->setFocus(); }, true},
        {"the field hidden", [&] { asked->hide(); }, false},
        {"the field made read-only", [&] { asked->setReadOnly(true); }, false},
        {"the field gone", [&] { delete asked.data(); }, false},
    };
    int held = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        asked->show();
        asked->setReadOnly(false);
        asked->clear();
        finished = 0;
        asked->setFocus();
        QTest::keyClick(asked, Qt::Key_V, Qt::ControlModifier);
        ASSERT_TRUE(owner.waitSaid("held", ++held));
        c.change();
        owner.release();
        ASSERT_TRUE(runMainLoopUntil([] { return !pasteIsPending(); }, 30));
        if (c.lands) {
            EXPECT_EQ(asked->text(), "42");
            EXPECT_EQ(finished, 1) << "a field that lost the keyboard takes it as a finished edit";
        } else if (asked) {
            EXPECT_EQ(asked->text(), "");
        }
        EXPECT_EQ(other->text(), "");
    }
}

// A middle click and Ctrl+Shift+Insert paste X's PRIMARY selection of another program (the clipboard holding
// something else), a middle click where it is clicked.
TEST_F(ClipboardFetchX11, AMiddleClickAndCtrlShiftInsertPasteThePrimarySelection) {
    FieldWindow window;
    auto* line = window.add<QLineEdit>(0);
    auto* edit = window.add<QTextEdit>(1);
    QGuiApplication::clipboard()->setText("Clipboard");
    const Owner owner({"--primary", "serve", "-", "Primary"});
    ASSERT_TRUE(owner.owning() && heldElsewhere(ClipboardSelection::Primary));
    const struct {
        const char* how;
        QWidget* field;
        std::function<void()> paste;
        const char* landed;
    } cases[] = {
        {"a middle click in a line edit", line, [&] { QTest::mouseClick(line, Qt::MiddleButton, {}, QPoint(2, 15)); },
         "Primaryab"},
        {"Ctrl+Shift+Insert in a line edit", line,
         [&] { QTest::keyClick(line, Qt::Key_Insert, Qt::ControlModifier | Qt::ShiftModifier); }, "abPrimary"},
        {"a middle click in a text edit", edit,
         [&] { QTest::mouseClick(edit->viewport(), Qt::MiddleButton, {}, QPoint(2, 8)); }, "Primaryab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.field == line)
            line->setText("ab");
        else
            edit->setPlainText("ab");
        c.field->setFocus();
        c.paste();
        ASSERT_TRUE(runMainLoopUntil([] { return !pasteIsPending(); }, 30));
        EXPECT_EQ(fieldText(c.field), c.landed);
    }
}

// With an owner that never answers, a text field's context menu (the mouse's, the keyboard's) opens at once with
// Paste enabled, and Ctrl+V and the menu's Paste leave the main thread free: Qt's own menu asked the owner whether it
// held text first (5 s), its own paste waited for the text.
TEST_F(ClipboardFetchX11, ATextFieldsMenuAndPasteAskASilentOwnerNothingOnTheMainThread) {
    FieldWindow window;
    auto* line = window.add<QLineEdit>(0);
    auto* edit = window.add<QTextEdit>(1);
    line->setText("ab");
    const Owner owner({"silent"});
    ASSERT_TRUE(owner.owning() && heldElsewhere());
    const struct {
        const char* where;
        QWidget* receiver;
        QContextMenuEvent::Reason reason;
    } cases[] = {
        {"a line edit, the mouse", line, QContextMenuEvent::Mouse},
        {"a line edit, the Menu key", line, QContextMenuEvent::Keyboard},
        {"a text edit's viewport, the mouse", edit->viewport(), QContextMenuEvent::Mouse},
        {"a text edit, the Menu key", edit, QContextMenuEvent::Keyboard},
    };
    const QStringList items = {"Undo", "Redo", "", "Cut", "Copy", "Paste", "Delete", "", "Select All"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        QElapsedTimer clock;
        clock.start();
        QContextMenuEvent event(c.reason, QPoint(5, 5), c.receiver->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(c.receiver, &event);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        QStringList titles;
        QAction* paste = nullptr;
        for (QAction* item : menu->actions()) {
            titles << item->text().section('\t', 0, 0);
            if (titles.back() == "Paste") paste = item;
        }
        EXPECT_EQ(titles, items);
        ASSERT_TRUE(paste);
        EXPECT_TRUE(paste->isEnabled());
        paste->trigger();
        menu->close();
        EXPECT_TRUE(pasteIsPending());
        cancelPendingPaste();
        QTest::keyClick(c.receiver == line ? static_cast<QWidget*>(line) : edit, Qt::Key_V, Qt::ControlModifier);
        EXPECT_TRUE(pasteIsPending());
        cancelPendingPaste();
        EXPECT_LT(clock.elapsed(), 1000);
    }
}

}  // namespace
}  // namespace fm
