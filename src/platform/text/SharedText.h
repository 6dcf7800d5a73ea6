#pragma once
// A text that does not change, shared by whoever holds it: copies share its bytes, and its hash is taken once, when
// it is made. A long text goes from a layer through its shaping, the layouts made of it and the keys they are kept
// under without being copied or hashed again.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace fm {

// The hash SharedText takes of its bytes (and platform/text's keys of texts).
size_t textHash(std::string_view text);

class SharedText {
public:
    SharedText() = default;  // the empty text
    explicit SharedText(std::string text);

    std::string_view view() const { return block_ ? std::string_view(block_->text) : std::string_view(); }
    const std::string& string() const;
    size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    size_t hash() const;
    // The same bytes as `other`: at once when they share them, else by their hashes and then their bytes.
    bool operator==(const SharedText& other) const {
        return block_ == other.block_ || (hash() == other.hash() && view() == other.view());
    }

private:
    struct Block {
        std::string text;
        size_t hash;
    };
    std::shared_ptr<const Block> block_;  // null: empty
};

}  // namespace fm
