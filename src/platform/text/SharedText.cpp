/*
 * Makes shared immutable texts whose hash is computed once on construction and reused whenever the
 * text is compared.
 */
#include "platform/text/SharedText.h"

#include <functional>

namespace fm {

size_t textHash(std::string_view text) { return std::hash<std::string_view>()(text); }

SharedText::SharedText(std::string text) {
    // An empty text keeps no block, so it matches the default text, and hash() gives it the empty
    // string's hash.
    if (text.empty()) return;
    const size_t hash = textHash(text);
    block_ = std::make_shared<const Block>(Block{std::move(text), hash});
}

const std::string& SharedText::string() const {
    static const std::string empty;
    return block_ ? block_->text : empty;
}

size_t SharedText::hash() const {
    static const size_t emptyHash = textHash({});
    return block_ ? block_->hash : emptyHash;
}

}  // namespace fm
