#pragma once
// Windows that stay shown after whoever opened them has let go (an export's error panel stays readable once its
// job has ended) are kept by a WindowOwner until they are hidden. The program makes one owner right after the
// application object, so that it ends, and with it every window still kept, before the application does: a Qt
// window must never outlive the application object. Without an owner (tests) kept windows live until hidden or,
// when never hidden, until the process ends (they are never destroyed after the application then).
//
// Main thread only.
#include <memory>
#include <vector>

class QWidget;

namespace fm {

class WindowOwner {
public:
    // Becomes the owner of windows kept from now on (the previous one keeps its own).
    WindowOwner();
    // Destroys the windows it still keeps.
    ~WindowOwner();
    WindowOwner(const WindowOwner&) = delete;
    WindowOwner& operator=(const WindowOwner&) = delete;

    // Keeps the window alive while it is shown; the reference is let go once the window has been hidden.
    static void keepWhileShown(std::shared_ptr<QWidget> window);
    // The windows kept by the current owner.
    static std::size_t keptCount();

private:
    friend class WindowOwnerHideWatch;
    struct FallbackTag {};
    explicit WindowOwner(FallbackTag);
    static WindowOwner& keeper();
    static void releaseEverywhere(const void* window);

    std::vector<std::shared_ptr<QWidget>> windows_;
    WindowOwner* previous_ = nullptr;
};

}  // namespace fm
