#include "shell/DocumentReadAhead.h"

#include <filesystem>
#include <optional>

#include "document/DocumentFile.h"
#include "document/FMDocument.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/ThreadStack.h"
#include "platform/foundation/UninitialisedBytes.h"
#include "platform/net/URL.h"

namespace fm {

std::string absoluteDocumentPath(const std::string& given) {
    const std::string path = URL::schemeOf(given) == "file" ? URL::filePathOf(given) : given;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return absolute.lexically_normal().string();
}

// Once joined, the prototype, or null with the reading error.
struct DocumentReadAhead::Reading::State {
    explicit State(const std::string& path)
        : thread(deepWorkStackSize(), [this, path] {
              // A large document is tens of thousands of objects: their pages are taken a few huge ones at a time.
              placeThisThreadsHeapOnHugePages();
              stamp = files::fileStamp(path);  // before the bytes, as FMDocument::readFromURL takes it
              prototype = prototypeFromURL(path, &error);
          }) {}
    std::optional<files::FileStamp> stamp;
    std::shared_ptr<FMPrototype> prototype;
    Error error;
    ThreadWithStack thread;  // last: it starts once the results are there to be written
};

DocumentReadAhead::Reading::Reading(const std::string& path) : state_(std::make_unique<State>(path)) {}
DocumentReadAhead::Reading::~Reading() = default;

bool DocumentReadAhead::Reading::readInto(FMDocument& document, const std::string& path, Error* error) {
    state_->thread.join();
    if (error) *error = std::move(state_->error);
    return document.readFromURL(path, state_->prototype, state_->stamp);
}

DocumentReadAhead::DocumentReadAhead() = default;
DocumentReadAhead::~DocumentReadAhead() = default;
DocumentReadAhead::DocumentReadAhead(DocumentReadAhead&&) noexcept = default;
DocumentReadAhead& DocumentReadAhead::operator=(DocumentReadAhead&&) noexcept = default;

void DocumentReadAhead::start(const std::vector<std::string>& paths) {
    for (const auto& given : paths) {
        const std::string path = absoluteDocumentPath(given);
        if (path.empty() || readings_.count(path)) continue;
        readings_.emplace(path, std::make_unique<Reading>(path));
    }
}

void DocumentReadAhead::adopt(DocumentReadAhead&& other) {
    readings_.merge(other.readings_);
    other.readings_.clear();
}

std::unique_ptr<DocumentReadAhead::Reading> DocumentReadAhead::take(const std::string& path) {
    auto found = readings_.extract(path);
    return found ? std::move(found.mapped()) : nullptr;
}

}  // namespace fm
