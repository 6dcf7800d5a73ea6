#pragma once
// A label whose links show a pointing-hand cursor and open with the workspace when clicked. Its text is rich text
// (HTML with <a href> links); it is neither editable nor selectable.
//
// Also: sanitizedURLByRemovingScheme, the URL of the document a custom-scheme link names.
#include <QLabel>
#include <QRectF>
#include <QTextDocument>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fm {

struct HyperlinkInfo {
    int location = 0;  // the link's character range in the laid-out text
    int length = 0;
    std::string url;  // the link's target
    QRectF rect;      // one rectangle the link occupies, in the field's coordinates
};

class HyperlinkTextField : public QLabel {
public:
    explicit HyperlinkTextField(QWidget* parent = nullptr);
    explicit HyperlinkTextField(const QString& richText, QWidget* parent = nullptr);

    // One info per rectangle of every link (a link wrapped over two lines has two); empty when there are none.
    std::vector<HyperlinkInfo> hyperlinkInfos() const;
    // The text laid out as the field shows it, made anew on each call (owned by the caller).
    std::unique_ptr<QTextDocument> textView() const;

    // Whether `point` (field coordinates) lies on a link, i.e. whether the pointing hand shows there.
    bool showsHandAt(const QPointF& point) const;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QRectF textRect() const;
};

// For a link "scheme:rest": the rest with its leading slashes removed, and "http//" or "https//" mended to
// "http://" or "https://", answered percent-encoded (the link's own encoding kept as it is). nullopt when the result is
// not a valid URL. The result may be relative (a path): the caller decides what it names.
std::optional<std::string> sanitizedURLByRemovingScheme(const std::string& url);
// Whether a URL string starts with a scheme ("https:", "file:"); "localhost:8000/x" has none.
bool urlStringHasScheme(const std::string& url);

}  // namespace fm
