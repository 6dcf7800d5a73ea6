#pragma once
// The user's shared web links (one per published version of a prototype) and the "Shared Versions" sheet that
// lists them.
//
// The store is process-wide, loaded on first use from the user default "SHARED_LINKS_KEY" (a keyed archive whose
// root is the array of links; thumbnails are PNG data) and written through on every change, kept sorted by
// creation date, oldest first; "SHARED_LINKS_CHANGE_NOTIFICATION" is posted after every change. Decoding admits
// only the classes a list of links holds; anything else stored under the key is discarded (the key is removed).
//
// From the sheet the user creates a version, opens or copies a link, copies an embed snippet, updates a link with
// the current document or deletes it (also on the sharing service). Only http and https links are opened. Main
// thread only.
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Object.h"
#include "platform/graphics/Geometry.h"

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;

namespace fm {

inline constexpr const char* kSharedLinksKey = "SHARED_LINKS_KEY";
inline constexpr const char* kSharedLinksChangeNotification = "SHARED_LINKS_CHANGE_NOTIFICATION";

class SharedLink : public Object, public Coding {
public:
    std::string filename;   // the document's display name when published
    double created_at = 0;  // seconds since 2001-01-01 UTC: published or last updated
    std::string url;        // the public link
    std::string share_id;   // the service's id of the link; empty: none
    QImage thumbnail;       // the entry screen fitted into 53 x 53 points at 2 pixels a point
    CGSize size{};          // the entry screen's size in points

    std::string className() const override { return "SharedLink"; }
    std::vector<std::string> archiveClassChain() const override { return {"SharedLink", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    static void registerArchiveClass();
};
using SharedLinkPtr = std::shared_ptr<SharedLink>;

class DrawView;

class DrawViewDelegate {
public:
    virtual ~DrawViewDelegate() = default;
    virtual void drawRectForView(QPainter& painter, const QRect& dirty, DrawView* view) = 0;
    virtual void mouseDownInView(const QPoint& point, DrawView* view) = 0;
};

// A flipped view that leaves its drawing and clicks to its delegate.
class DrawView : public QWidget {
public:
    explicit DrawView(QWidget* parent = nullptr) : QWidget(parent) {}
    DrawViewDelegate* delegate = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

class SharedLinksViewController;

class SharedLinksViewControllerDelegate {
public:
    virtual ~SharedLinksViewControllerDelegate() = default;
    virtual void newLinkPressed(SharedLinksViewController* controller) { newLinkPressedReplacing(controller, {}); }
    // `replacing`: the share id of the link to update, empty for a new link.
    virtual void newLinkPressedReplacing(SharedLinksViewController* controller, const std::string& replacing) = 0;
};

class SharedLinksViewController : public QWidget, public DrawViewDelegate {
public:
    // ---- the store ----
    // A snapshot of the list, oldest first.
    static std::vector<SharedLinkPtr> sharedLinks();
    // Updates the link with the share id (a link without one never matches) or appends a new one, re-sorts,
    // saves and notifies.
    static void addSharedLink(const std::string& url, const std::string& filename, double created,
                              const QImage& thumbnail, const std::string& share_id, CGSize size);
    // Removes that very link (by identity), saves and notifies; an absent link changes nothing.
    static void deleteLink(const SharedLinkPtr& link);
    // Forgets the loaded list, so the next use reads the defaults again (tests).
    static void reloadSharedLinksForTesting();

    // ---- the sheet ----
    // loadView and viewDidLoad: a 375 x 430 view with the list, the title and the two buttons.
    explicit SharedLinksViewController(QWidget* parent = nullptr);
    ~SharedLinksViewController() override;

    SharedLinksViewControllerDelegate* delegate = nullptr;

    void sharedLinksChanged();
    void newLinkPressed();
    void closeButtonPressed();
    // Row actions.
    void viewLink(const SharedLinkPtr& link);
    void copyLinkURL(const SharedLinkPtr& link);
    void copyHTMLEmbed(const SharedLinkPtr& link);
    void updateVersion(const SharedLinkPtr& link);
    void deleteLinkAfterAsking(const SharedLinkPtr& link);

    void drawRectForView(QPainter& painter, const QRect& dirty, DrawView* view) override;
    void mouseDownInView(const QPoint& point, DrawView* view) override;

    DrawView* drawView() const { return drawView_; }
    QScrollArea* scrollView() const { return scrollView_; }
    QPushButton* createButton() const { return createButton_; }
    // The "Link Options" menu of the last click in a row's right part (null before).
    QMenu* linkOptionsMenu() const { return menu_; }
    // Called with the ended sheet's window when "Close" is pressed (default: closes the window).
    std::function<void(QWidget*)> endSheet;

private:
    DrawView* drawView_ = nullptr;
    QScrollArea* scrollView_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* createButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPointer<QMenu> menu_;
    uint64_t observer_ = 0;
};

// Opens an http or https URL in the default browser (through the workspace opener); anything else is refused
// (false).
bool openLinkInBrowser(const std::string& url);

// The embed snippet of a link: <iframe width="W" height="H"src="URL"></iframe>, the URL escaped for the
// attribute.
std::string htmlEmbedCode(const SharedLink& link);

}  // namespace fm
