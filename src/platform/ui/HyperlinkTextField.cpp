#include "platform/ui/HyperlinkTextField.h"

#include <cstdio>
#include <cstring>

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextLayout>
#include <QUrl>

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
                infos.push_back({fragment.position(), fragment.length(), href.toStdString(), rect.translated(blockOrigin)});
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
    static const QRegularExpression scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
    const auto match = scheme.match(QString::fromStdString(url));
    // "host:port" is no scheme: a scheme is followed by "//" or by something that is no port number.
    if (!match.hasMatch()) return false;
    const QString after = QString::fromStdString(url).mid(match.capturedLength());
    static const QRegularExpression port("^[0-9]+(/|$)");
    return !port.match(after).hasMatch();
}

std::optional<std::string> sanitizedURLByRemovingScheme(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    const QString scheme = parsed.scheme();
    if (scheme.isEmpty()) return std::nullopt;
    // The link's percent-encoding stays as it is: decoding it would make "%2F" a separator and "..%2F" a step up
    // the server's folders.
    QString rest = QString::fromStdString(url).mid(scheme.size() + 1);
    while (rest.startsWith('/')) rest.remove(0, 1);
    if (rest.startsWith("http//") || rest.startsWith("https//")) {
        QStringList pieces = rest.split("//");
        pieces.first().append(':');
        rest = pieces.join("//");
    }
    if (rest.isEmpty()) return std::nullopt;
    // Characters a URL cannot hold as they are (a space) are encoded, parsing tolerantly so that such a link still
    // names its file. A rest without a scheme ("host:port/path") is kept as it stands, encoded.
    if (!urlStringHasScheme(rest.toStdString())) {
        std::string encoded;
        for (const char c : rest.toStdString()) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte > 0x20 && byte < 0x7f && !std::strchr("\"<>\\^`{|}", c)) {
                encoded += c;
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", byte);
                encoded += hex;
            }
        }
        return encoded;
    }
    const QUrl result(rest, QUrl::TolerantMode);
    if (!result.isValid()) return std::nullopt;
    return result.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace fm
