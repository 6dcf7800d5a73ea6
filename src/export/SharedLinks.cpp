/*
 * Keeps the list of published links and shows it in the Shared Versions sheet. The list is one
 * process-wide vector, loaded lazily once from a keyed archive in the user defaults and kept
 * sorted by creation date. It is written back after each change, and a notification is then
 * posted. Each SharedLinksViewController observes that notification and resizes its DrawView,
 * which paints the rows newest first and passes clicks back to the controller. A click opens a
 * link or pops up a menu to copy it, update it through the delegate, or delete it on the service
 * and then locally.
 */
#include "export/SharedLinks.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QFontMetrics>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "export/ShareToWeb.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/GeometryCoding.h"
#include "platform/net/HTTPRequest.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Workspace.h"

namespace fm {

namespace {

// Each row is 70 pixels tall and both drawing and hit testing use it, so row k spans y 70k to 70k
// + 70.
constexpr int kRowHeight = 70;

// The largest thumbnail a stored link may hold (ours are 106 x 106 pixels).
constexpr int kMaxThumbnailSide = 1024;

// The process-wide list, oldest first; the sheet draws it reversed.
std::vector<SharedLinkPtr>& store() {
    static std::vector<SharedLinkPtr> links;
    return links;
}
// Set at the start of loading, so a failed load is not retried until reloadSharedLinksForTesting
// clears it.
bool& storeLoaded() {
    static bool loaded = false;
    return loaded;
}

// The only classes the unarchiver may create for the stored list; any other class makes the decode
// fail.
const std::set<std::string>& allowedClasses() {
    static const std::set<std::string> classes{"NSArray", "SharedLink", "NSString", "NSDate", "NSData"};
    return classes;
}

// Stable, so links with equal dates keep their insertion order.
void sortStore() {
    std::stable_sort(store().begin(), store().end(),
                     [](const SharedLinkPtr& a, const SharedLinkPtr& b) { return a->created_at < b->created_at; });
}

// All or nothing. A stored value that is not data, does not decode, is not an array, or holds even
// one item that is not a SharedLink leaves the list empty. Any stored value is then deleted from
// the defaults so later loads start clean.
void loadStore() {
    if (storeLoaded()) return;
    storeLoaded() = true;
    // Registered before decoding, so the unarchiver can build SharedLink objects.
    SharedLink::registerArchiveClass();
    store().clear();
    auto& defaults = UserDefaults::standardUserDefaults();
    const Value stored = defaults.objectForKey(kSharedLinksKey);
    bool ok = false;
    if (stored.isData()) {
        auto unarchiver = KeyedUnarchiver::fromData(stored.asData());
        if (unarchiver) {
            const Value root = (*unarchiver)->decodeObjectOfClasses("root", allowedClasses());
            if (!(*unarchiver)->error() && root.isArray()) {
                ok = true;
                for (const Value& item : root.asArray()) {
                    auto link = item.kind() == Value::Kind::Object ? item.objectAs<SharedLink>() : nullptr;
                    if (!link) {
                        ok = false;
                        break;
                    }
                    store().push_back(link);
                }
            }
        }
    }
    if (!ok) {
        store().clear();
        if (!stored.isNull()) defaults.removeObjectForKey(kSharedLinksKey);
    }
    sortStore();
}

// Saves the list and posts the change notification.
void sharedLinksChanged() {
    // The whole list is archived each time under "root", the key loadStore reads. A failed archive
    // leaves the previously stored copy alone, and the notification is posted either way.
    KeyedArchiver archiver;
    Value::Array items;
    for (const auto& link : store()) items.push_back(Value(link));
    archiver.encodeObject(Value(items), "root");
    auto data = archiver.finishEncoding();
    if (!archiver.error() && !data.empty()) {
        auto& defaults = UserDefaults::standardUserDefaults();
        defaults.setObject(Value::data(std::move(data)), kSharedLinksKey);
        defaults.synchronize();
    } else {
        logLine("Couldn't archive the shared links");
    }
    NotificationCenter::defaultCenter().post(kSharedLinksChangeNotification, nullptr);
}

// Empty for a null image or a failed encode, which is then stored as no thumbnail.
std::vector<uint8_t> pngData(const QImage& image) {
    if (image.isNull()) return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return {bytes.begin(), bytes.end()};
}

// The header's size is checked before decoding, so a stored image over 1024 pixels on a side is
// rejected undecoded. Format detection is off, so only the PNG reader is tried.
QImage imageFromPNG(const std::vector<uint8_t>& data) {
    if (data.empty()) return {};
    QByteArray bytes(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer, "png");
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxThumbnailSide || size.height() > kMaxThumbnailSide) return {};
    return reader.read();
}

// Escapes the five characters that are special inside a quoted HTML attribute; every other byte,
// UTF-8 included, passes through unchanged.
std::string attributeEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// "Today at 4:25 AM", "Yesterday at ...", else the medium date and short time.
QString relativeDateString(double created) {
    // created is seconds relative to the reference date. Adding kReferenceDateUnixTime gives Unix
    // seconds, times 1000 for Qt's milliseconds, shown in local time.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64((created + kReferenceDateUnixTime) * 1000.0));
    const QDate today = QDate::currentDate();
    const QLocale locale;
    const QString time = locale.toString(when.time(), QLocale::ShortFormat);
    const QDate day = when.date();
    if (day == today) return QString::fromStdString(localized("Today")) + ", " + time;
    if (day == today.addDays(-1)) return QString::fromStdString(localized("Yesterday")) + ", " + time;
    // A date one day ahead reads as Tomorrow. Any other day gets the abbreviated month, the day
    // and the four-digit year.
    if (day == today.addDays(1)) return QString::fromStdString(localized("Tomorrow")) + ", " + time;
    return locale.toString(day, "MMM d, yyyy") + ", " + time;
}

// The "More" glyph: three dots.
const QImage& moreImage() {
    // Built once, on first use: three grey dots of radius 2.2 at x 5, 12 and 19 on the middle row
    // of a transparent 24 x 24 image.
    static const QImage image = [] {
        QImage img(24, 24, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 120, 120));
        for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(5 + i * 7, 12), 2.2, 2.2);
        return img;
    }();
    return image;
}

}  // namespace

// ---- SharedLink ----

void SharedLink::registerArchiveClass() {
    // The static initialiser runs once, so repeated calls register the factory only the first
    // time.
    static const bool once = [] {
        KeyedUnarchiver::registerClass("SharedLink", [] { return std::make_shared<SharedLink>(); });
        return true;
    }();
    (void)once;
}

// An empty thumbnail or share id is stored as a null value rather than an empty one.
void SharedLink::encodeWithCoder(KeyedArchiver& coder) const {
    encodeCGSize(coder, size, "size");
    coder.encodeObject(Value(filename), "filename");
    coder.encodeObject(Value::date(created_at), "created_at");
    coder.encodeObject(Value(url), "url");
    auto png = pngData(thumbnail);
    coder.encodeObject(png.empty() ? Value() : Value::data(std::move(png)), "thumbnail");
    coder.encodeObject(share_id.empty() ? Value() : Value(share_id), "share_id");
}

// Missing or wrongly typed entries fall back to empty text, date 0 and no thumbnail. Only the
// coder's error state makes the decode fail.
bool SharedLink::initWithCoder(KeyedUnarchiver& coder) {
    size = decodeCGSizeForKey(coder, "size");
    auto text = [&](const char* key) {
        Value v = coder.decodeObjectOfClass(key, "NSString");
        return v.isString() ? v.asString() : std::string();
    };
    filename = text("filename");
    url = text("url");
    share_id = text("share_id");
    const Value date = coder.decodeObjectOfClass("created_at", "NSDate");
    created_at = date.isDate() ? date.asDate() : 0;
    const Value png = coder.decodeObjectOfClass("thumbnail", "NSData");
    // The PNG goes through imageFromPNG, so an oversized stored thumbnail is dropped rather than
    // loaded.
    thumbnail = png.isData() ? imageFromPNG(png.asData()) : QImage();
    return !coder.error();
}

// ---- the store ----

std::vector<SharedLinkPtr> SharedLinksViewController::sharedLinks() {
    // Returns a copy of the pointer list. A later change to the store does not alter the vector a
    // caller holds, though the links themselves are shared.
    loadStore();
    return store();
}

// A non-empty share id that matches a stored link updates that link in place, so an updated
// version keeps its one row. Otherwise, and always for an empty id, a new link is appended.
// Re-sorting then moves the link by its new date, which puts it on the top row.
void SharedLinksViewController::addSharedLink(const std::string& url, const std::string& filename, double created,
                                              const QImage& thumbnail, const std::string& share_id, CGSize size) {
    loadStore();
    SharedLinkPtr link;
    if (!share_id.empty())
        for (const auto& l : store())
            if (l->share_id == share_id) {
                link = l;
                break;
            }
    if (!link) {
        link = std::make_shared<SharedLink>();
        store().push_back(link);
    }
    link->url = url;
    link->filename = filename;
    link->created_at = created;
    link->thumbnail = thumbnail;
    link->share_id = share_id;
    link->size = size;
    sortStore();
    // Qualified, because the member sharedLinksChanged would otherwise be called. The free
    // function saves and notifies, which in turn calls the member of each open sheet.
    fm::sharedLinksChanged();
}

// Matches by pointer, not by share id. A null or unknown link changes nothing and posts no
// notification.
void SharedLinksViewController::deleteLink(const SharedLinkPtr& link) {
    loadStore();
    auto& links = store();
    auto it = std::find(links.begin(), links.end(), link);
    if (!link || it == links.end()) return;
    links.erase(it);
    fm::sharedLinksChanged();
}

// Makes the next access reload from the defaults.
void SharedLinksViewController::reloadSharedLinksForTesting() {
    storeLoaded() = false;
    store().clear();
}

// ---- DrawView ----

void DrawView::paintEvent(QPaintEvent* event) {
    // Without a delegate nothing is painted and the view stays blank.
    if (!delegate) return;
    QPainter painter(this);
    delegate->drawRectForView(painter, event->rect(), this);
}

// Positions are in the draw view's coordinates, which scroll with the content.
void DrawView::mousePressEvent(QMouseEvent* event) {
    if (delegate) delegate->mouseDownInView(event->position().toPoint(), this);
}

// ---- the sheet ----

SharedLinksViewController::SharedLinksViewController(QWidget* parent) : QWidget(parent) {
    // loadView
    resize(375, 430);
    // The observer captures this, so it must be removed in the destructor; after that no
    // notification reaches this controller.
    observer_ = NotificationCenter::defaultCenter().addObserver(kSharedLinksChangeNotification, nullptr,
                                                                [this](const Notification&) { sharedLinksChanged(); });
    // viewDidLoad (Qt's y grows downward: a frame (x, y, w, h) of the unflipped view is at H - y - h).
    const int W = width(), H = height();
    scrollView_ = new QScrollArea(this);
    // Traced with H 430: y = 430 - 37 - 350 = 43 and the height is 350, which leaves 43 pixels for
    // the title above and 37 for the buttons below.
    scrollView_->setGeometry(5, H - 37 - (H - 80), W - 10, H - 80);
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollView_->viewport()->setAutoFillBackground(false);
    drawView_ = new DrawView;
    drawView_->delegate = this;
    scrollView_->setWidget(drawView_);
    // Not resizable: sharedLinksChanged sets the draw view's height to fit the rows.
    scrollView_->setWidgetResizable(false);

    title_ = new QLabel(QString::fromStdString(localized("Shared Versions")), this);
    QFont bold = title_->font();
    bold.setBold(true);
    bold.setPointSizeF(16);
    title_->setFont(bold);
    // y works out to 10 for any height, so the title sits 10 pixels from the top.
    title_->setGeometry(7, H - (H - 30) - 20, W - 14, 20);
    title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    createButton_ = new QPushButton(QString::fromStdString(localized("Create New Version")), this);
    // Right-aligned with a 2-pixel margin: at W 375 its x is 223, and its bottom is 2 pixels above
    // the sheet's bottom.
    createButton_->setGeometry(W - 152, H - 2 - 30, 150, 30);
    createButton_->setDefault(true);
    createButton_->setAutoDefault(true);
    // Return also triggers it through this shortcut, besides its being the default button.
    createButton_->setShortcut(QKeySequence(Qt::Key_Return));
    connect(createButton_, &QPushButton::clicked, this, [this] { newLinkPressed(); });
    closeButton_ = new QPushButton(QString::fromStdString(localized("Close")), this);
    closeButton_->setGeometry(2, H - 2 - 30, 90, 30);
    // Escape goes through closeButtonPressed, so an endSheet callback is honoured.
    closeButton_->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(closeButton_, &QPushButton::clicked, this, [this] { closeButtonPressed(); });
    createButton_->setFocus();
    // Sizes the draw view for the current list before the first paint.
    sharedLinksChanged();
}

SharedLinksViewController::~SharedLinksViewController() {
    NotificationCenter::defaultCenter().removeObserver(observer_);
}

// The height is 70 per row plus a 40-pixel margin, so 3 links give 250. With no links the view
// fills the viewport, leaving room for the centred hint. The scroll goes back to the top, where
// the newest link is drawn.
void SharedLinksViewController::sharedLinksChanged() {
    const size_t n = sharedLinks().size();
    const QSize viewport = scrollView_->size();
    if (n > 0)
        drawView_->setGeometry(0, 0, viewport.width(), int(n) * kRowHeight + 40);
    else
        drawView_->setGeometry(0, 0, viewport.width(), viewport.height());
    drawView_->update();
    scrollView_->verticalScrollBar()->setValue(0);
}

void SharedLinksViewController::newLinkPressed() {
    if (delegate) delegate->newLinkPressedReplacing(this, {});
}

// An endSheet callback, when set, ends the sheet. Otherwise the top-level window is closed, which
// for shareToWeb's dialog also deletes it.
void SharedLinksViewController::closeButtonPressed() {
    QWidget* sheet = window();
    if (endSheet)
        endSheet(sheet);
    else if (sheet)
        sheet->close();
}

// Goes through openLinkInBrowser, which refuses anything but http and https.
void SharedLinksViewController::viewLink(const SharedLinkPtr& link) {
    if (link) openLinkInBrowser(link->url);
}

void SharedLinksViewController::copyLinkURL(const SharedLinkPtr& link) {
    if (!link) return;
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(QString::fromStdString(link->url));
}

// The embed is an iframe sized to the link's stored screen size.
void SharedLinksViewController::copyHTMLEmbed(const SharedLinkPtr& link) {
    if (!link) return;
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(QString::fromStdString(htmlEmbedCode(*link)));
}

// The confirmation is asynchronous, so a QPointer guards the controller, which may be gone when
// the user answers. The stored share id is passed so the service replaces that link's content.
void SharedLinksViewController::updateVersion(const SharedLinkPtr& link) {
    if (!link) return;
    Alert alert;
    alert.messageText = localized("Really Update This Version?");
    alert.informativeText = localized(
        "Do you want to update this version with the current document? The link will stay the same so you don't "
        "have to resend it to everyone.");
    alert.icon = link->thumbnail;
    alert.buttons = {localized("Update"), localized("Cancel")};
    QPointer<SharedLinksViewController> self(this);
    alert.beginSheetModalForWindow(window(), [self, link](int answer) {
        if (answer == AlertFirstButtonReturn && self && self->delegate)
            self->delegate->newLinkPressedReplacing(self.data(), link->share_id);
    });
}

// The link is removed locally only after the service answers status 200. Any other status, or a
// transport error, shows a modal alert with the status, the error message and the body, and the
// entry stays.
void SharedLinksViewController::deleteLinkAfterAsking(const SharedLinkPtr& link) {
    if (!link) return;
    Alert alert;
    alert.messageText = localized("Really Delete This Version?");
    alert.informativeText = localized("Deleting will prevent anyone with the link from viewing the prototype.");
    alert.icon = link->thumbnail;
    alert.buttons = {localized("Delete"), localized("Cancel")};
    alert.beginSheetModalForWindow(window(), [link](int answer) {
        if (answer != AlertFirstButtonReturn) return;
        auto failed = [](const std::string& text) {
            logLine(text);
            Alert problem;
            problem.messageText = localized("There was a problem deleting the link");
            problem.informativeText = text;
            problem.runModal();
        };
        // Read when the user answers, so a service set up while the alert was open is used.
        const std::string base = sharingServiceBaseURL();
        if (base.empty()) {
            failed(localized("No sharing service is set up: set its https address as \"sharingServiceBaseURL\"."));
            return;
        }
        URLRequest request = buildHTTPRequest("DELETE", base + "/v1/share/" + urlEncoded(link->share_id), std::nullopt);
        // The account key is sent as the Basic user name, with an empty password.
        request.setValue(httpBasicAuthorization(sharingAccountKey(), ""), "Authorization");
        sendHTTPRequestEx(request, nullptr,
                          [link, failed](std::optional<std::vector<uint8_t>> body, int64_t status,
                                         std::optional<Error> error) {
                              if (status == 200) {
                                  SharedLinksViewController::deleteLink(link);
                                  return;
                              }
                              const std::string text = body ? std::string(body->begin(), body->end()) : "";
                              failed(format("http status: %li\nConnection Error:\n%@\nBody:\n%@", long(status),
                                            error ? error->message() : std::string("(null)"), sanitizedUTF8(text)));
                          });
    });
}

// Rows go newest first from the top: row k shows links[n - 1 - k], because the store is sorted
// oldest first.
void SharedLinksViewController::drawRectForView(QPainter& painter, const QRect& dirty, DrawView* view) {
    const auto links = sharedLinks();
    const int width = view->width(), height = view->height();
    const QPalette palette = view->palette();
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(0.5f);
    QColor tertiary = palette.color(QPalette::WindowText);
    tertiary.setAlphaF(0.26f);
    if (links.empty()) {
        painter.setPen(secondary);
        painter.drawText(QRect(50, height / 2 - 20, width - 100, 60), Qt::AlignHCenter | Qt::TextWordWrap,
                         QString::fromStdString(localized(
                             "Click 'Create New Version' to generate a link to your prototype that can be viewed in "
                             "the browser.")));
        return;
    }
    const int n = int(links.size());
    QFont bold = view->font();
    bold.setBold(true);
    for (int k = 0; k < n; ++k) {
        const int y = kRowHeight * k;
        // Only rows touching the dirty rectangle are painted. Rows run in order, so the loop stops
        // at the first row below it.
        if (y > dirty.bottom()) break;
        if (y + kRowHeight < dirty.top()) continue;
        const SharedLink& link = *links[size_t(n - 1 - k)];
        if (!link.thumbnail.isNull()) {
            // Fits the thumbnail into 52 x 52 with its aspect kept. A 106 x 106 thumbnail gives a
            // scale of about 2.038 and a size of 52 x 52. It is centred on x 41 and 2 pixels above
            // the row's middle, which puts that thumbnail's top at y + 7.
            const float scale = std::max(float(link.thumbnail.width()) / 52.0f,
                                         float(link.thumbnail.height()) / 52.0f) +
                                0.00001f;
            const int w = int(float(link.thumbnail.width()) / scale + 0.5f);
            const int h = int(float(link.thumbnail.height()) / scale + 0.5f);
            painter.drawImage(QRect(int(41 - w / 2.0), int(y + 35 - h / 2.0) - 2, w, h), link.thumbnail);
        }
        painter.setFont(bold);
        painter.setPen(palette.color(QPalette::WindowText));
        const QFontMetrics metrics(bold);
        painter.drawText(QPoint(75, y + 30),
                         metrics.elidedText(QString::fromStdString(link.filename), Qt::ElideRight, width - 130));
        painter.setFont(view->font());
        painter.setPen(secondary);
        const QFontMetrics plain(view->font());
        painter.drawText(QPoint(75, y + 35 + plain.ascent()), relativeDateString(link.created_at));
        const QImage& more = moreImage();
        painter.drawImage(QPoint(width - 45, int(y + 35 - more.height() / 2.0)), more);
        // A one-pixel separator 3 pixels above the row's bottom, inset 15 pixels on each side.
        painter.fillRect(QRect(15, y + 67, width - 30, 1), tertiary);
    }
}

void SharedLinksViewController::mouseDownInView(const QPoint& point, DrawView* view) {
    const auto links = sharedLinks();
    const int n = int(links.size());
    // The inverse of the drawing order: with 3 links, a click at y 75 is row 1 and index 1. Clicks
    // in the 40-pixel margin below the last row give a negative index and are ignored.
    const int index = n - 1 - int(std::floor(point.y() / double(kRowHeight)));
    if (index < 0 || index >= n) return;
    const SharedLinkPtr link = links[size_t(index)];
    // The right 70 pixels, where the dots sit, open the options menu; anywhere else the row opens
    // its link.
    if (point.x() > view->width() - 70) {
        // The previous menu is released, so only the latest one is kept.
        if (menu_) menu_->deleteLater();
        menu_ = new QMenu(QString::fromStdString(localized("Link Options")), this);
        auto add = [&](const char* title, void (SharedLinksViewController::*action)(const SharedLinkPtr&)) {
            QAction* item = menu_->addAction(QString::fromStdString(localized(title)));
            // Each action keeps its own copy of the link pointer, so it acts on the row that was
            // clicked even if the list changes before a choice is made.
            connect(item, &QAction::triggered, this, [this, action, link] { (this->*action)(link); });
        };
        add("Open in Browser", &SharedLinksViewController::viewLink);
        add("Copy Link", &SharedLinksViewController::copyLinkURL);
        add("Copy Embed Code", &SharedLinksViewController::copyHTMLEmbed);
        add("Update With Current Document...", &SharedLinksViewController::updateVersion);
        add("Delete...", &SharedLinksViewController::deleteLinkAfterAsking);
        menu_->popup(view->mapToGlobal(point));
        return;
    }
    openLinkInBrowser(link->url);
}

// Parsed strictly. Only an http or https URL with a host is handed to the system; anything else is
// logged and answers false.
bool openLinkInBrowser(const std::string& url) {
    const auto parsed = URL::parse(url, true);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) {
        logLine("Refused to open a link that is not http or https");
        return false;
    }
    return openURLWithWorkspace(url);
}

// Width and height are truncated to whole points. Only the URL is escaped, as it is the one text
// value.
std::string htmlEmbedCode(const SharedLink& link) {
    return format("<iframe width=\"%i\" height=\"%i\"src=\"%@\"></iframe>", int(link.size.width), int(link.size.height),
                  attributeEscaped(link.url));
}

}  // namespace fm
