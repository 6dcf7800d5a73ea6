/*
 * Keeps the one installed application shell and routes its answers into the SDK's utility and
 * device-tracker hooks. The stored shell is read and written under a mutex.
 */
#include "telemetry/TLApplicationShell.h"

#include <mutex>

#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
std::mutex& shellMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TLApplicationShell>& shellSlot() {
    static std::shared_ptr<TLApplicationShell> shell;
    return shell;
}
}  // namespace

std::vector<TLTextAttachment> TLApplicationShell::attachmentsForErrorReport(const ObjectPtr&) const {
    // Only a string "CommitID" yields an attachment.
    Value commit = infoDictionary().get("CommitID");
    if (!commit.isString()) return {};
    return {{"commitID.txt", commit.asString()}};
}

void TLApplicationShell::install(std::shared_ptr<TLApplicationShell> shell) {
    {
        std::lock_guard<std::mutex> lock(shellMutex());
        shellSlot() = shell;
    }
    // Installing null clears the bundle information and both query hooks.
    if (!shell) {
        TLUtility::setMainBundleInfo({});
        TLUtility::setApplicationHiddenQuery(nullptr);
        TLDeviceTracker::setScreenSizeProvider(nullptr);
        return;
    }
    // The hooks capture a weak pointer, so they do not keep the shell alive. Once it is gone, the
    // app reads as not hidden and the screen size as none.
    std::weak_ptr<TLApplicationShell> weak = shell;
    TLUtility::setMainBundleInfo(shell->infoDictionary());
    TLUtility::setApplicationHiddenQuery([weak] {
        auto s = weak.lock();
        return s && s->isHidden();
    });
    TLDeviceTracker::setScreenSizeProvider([weak]() -> std::optional<std::pair<int, int>> {
        auto s = weak.lock();
        return s ? s->mainScreenSize() : std::nullopt;
    });
}

std::shared_ptr<TLApplicationShell> TLApplicationShell::installed() {
    std::lock_guard<std::mutex> lock(shellMutex());
    return shellSlot();
}

}  // namespace fm
