#include "platform/ui/HyperlinkTextField.h"

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextLayout>

#include "platform/net/URL.h"
#include "platform/ui/Cursors.h"
#include "platform/ui/Workspace.h"

namespace fm {

HyperlinkTextField::HyperlinkTextField(QWidget* parent) : HyperlinkTextField(QString(), parent) {}

HyperlinkTextField::HyperlinkTextField(const QString& richText, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::RichText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);  // the link rectangles are measured from the top-left
    setTextInteractionFlags(Qt::NoTextInteraction);
    setOpenExternalLinks(false);
    setMouseTracking(true);
    setText(richText);
}

QRectF HyperlinkTextField::textRect() const {
    return QRectF(contentsRect()).adjusted(margin(), margin(), -margin(), -margin());
}

std::unique_ptr<QTextDocument> HyperlinkTextField::textView() const {
    auto document = std::make_unique<QTextDocument>();
    document->setDocumentMargin(0);
    document->setDefaultFont(font());
    document->setHtml(text());
    const QRectF rect = textRect();
    document->setTextWidth(wordWrap() ? rect.width() : -1);
    return document;
}

std::vector<HyperlinkInfo> HyperlinkTextField::hyperlinkInfos() const {
    std::vector<HyperlinkInfo> infos;
    const auto document = textView();
    const QPointF origin = textRect().topLeft();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        const QPointF blockOrigin = document->documentLayout()->blockBoundingRect(block).topLeft() + origin;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isAnchor()) continue;
            const QString href = fragment.charFormat().anchorHref();
            if (href.isEmpty()) continue;
            const int start = fragment.position() - block.position();
            const int end = start + fragment.length();
            // One rectangle for each line the link runs over.
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const int from = std::max(start, line.textStart());
                const int to = std::min(end, line.textStart() + line.textLength());
                if (from >= to) continue;
                const qreal x1 = line.cursorToX(from);
                const qreal x2 = line.cursorToX(to);
                QRectF rect(std::min(x1, x2), line.y(), std::abs(x2 - x1), line.height());
                infos.push_back(
                    {fragment.position(), fragment.length(), href.toStdString(), rect.translated(blockOrigin)});
            }
        }
    }
    return infos;
}

bool HyperlinkTextField::showsHandAt(const QPointF& point) const {
    for (const auto& info : hyperlinkInfos()) {
        if (info.rect.contains(point)) return true;
    }
    return false;
}

void HyperlinkTextField::mouseMoveEvent(QMouseEvent* event) {
    if (showsHandAt(event->position())) {
        setCursor(standardCursor(StandardCursor::PointingHand));
    } else {
        unsetCursor();
    }
    QLabel::mouseMoveEvent(event);
}

void HyperlinkTextField::leaveEvent(QEvent* event) {
    unsetCursor();
    QLabel::leaveEvent(event);
}

void HyperlinkTextField::mousePressEvent(QMouseEvent* event) { event->accept(); }

void HyperlinkTextField::mouseReleaseEvent(QMouseEvent* event) {
    // Only a release on a link's own glyphs opens it; a link wrapped over several lines opens once.
    event->accept();
    for (const auto& info : hyperlinkInfos()) {
        if (info.rect.contains(event->position())) {
            openURLWithWorkspace(info.url);
            return;
        }
    }
}

bool urlStringHasScheme(const std::string& url) {
    // "host:port" is no scheme: a scheme is followed by "//" or by something that is no port number.
    const std::string scheme = URL::schemeOf(url);
    if (scheme.empty()) return false;
    const std::string_view after = std::string_view(url).substr(scheme.size() + 1);
    const size_t digits = after.find_first_not_of("0123456789");
    return after.empty() || digits == 0 || (digits != std::string_view::npos && after[digits] != '/');
}

std::optional<std::string> sanitizedURLByRemovingScheme(const std::string& url) {
    const std::string scheme = URL::schemeOf(url);
    if (scheme.empty()) return std::nullopt;
    // The link's percent-encoding stays as it is: decoding it would make "%2F" a separator and "..%2F" a step up
    // the server's folders.
    std::string rest = url.substr(scheme.size() + 1);
    const size_t start = rest.find_first_not_of('/');
    rest.erase(0, start == std::string::npos ? rest.size() : start);
    if (rest.rfind("http//", 0) == 0 || rest.rfind("https//", 0) == 0) {
        const size_t slashes = rest.find("//");
        rest = rest.substr(0, slashes) + ":" + rest.substr(slashes);
    }
    if (rest.empty()) return std::nullopt;
    // Characters a URL cannot hold as they are (a space) are encoded, so that such a link still names its file. A
    // rest without a scheme ("host:port/path") is answered as it stands, encoded.
    const std::string encoded = percentEncode(rest, URLCharacters::URLText, true);
    if (!urlStringHasScheme(rest)) return encoded;
    auto result = URL::parse(encoded);
    if (!result) return std::nullopt;
    return result->string();
}

}  // namespace fm
