#include "platform/ui/WindowOwner.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

#include "platform/dispatch/Dispatch.h"

namespace fm {

namespace {

WindowOwner* current = nullptr;

// The owners alive, the fallback included (never destroyed, so no window is destroyed after the application).
std::vector<WindowOwner*>& owners() {
    static auto* all = new std::vector<WindowOwner*>;
    return *all;
}

}  // namespace

// Lets its window go once it has been hidden (after the hide: the window may still be inside its own event).
class WindowOwnerHideWatch final : public QObject {
public:
    explicit WindowOwnerHideWatch(QWidget* window) : QObject(window) { window->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) {
            const void* window = watched;
            mainQueue().async([window] { WindowOwner::releaseEverywhere(window); });
        }
        return false;
    }
};

WindowOwner::WindowOwner() : previous_(current) {
    owners().push_back(this);
    current = this;
}

WindowOwner::WindowOwner(FallbackTag) { owners().push_back(this); }

WindowOwner::~WindowOwner() {
    auto& all = owners();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    if (current == this) current = previous_;
    for (WindowOwner* owner : all)
        if (owner->previous_ == this) owner->previous_ = previous_;
    windows_.clear();
}

WindowOwner& WindowOwner::keeper() {
    if (current) return *current;
    static auto* fallback = new WindowOwner(FallbackTag{});
    return *fallback;
}

void WindowOwner::keepWhileShown(std::shared_ptr<QWidget> window) {
    if (!window) return;
    new WindowOwnerHideWatch(window.get());
    keeper().windows_.push_back(std::move(window));
}

std::size_t WindowOwner::keptCount() { return keeper().windows_.size(); }

void WindowOwner::releaseEverywhere(const void* window) {
    for (WindowOwner* owner : owners()) {
        auto& windows = owner->windows_;
        auto found = std::find_if(windows.begin(), windows.end(),
                                  [window](const auto& w) { return w.get() == window; });
        if (found == windows.end()) continue;
        const std::shared_ptr<QWidget> last = std::move(*found);  // destroyed after the list is consistent
        windows.erase(found);
        return;
    }
}

}  // namespace fm
