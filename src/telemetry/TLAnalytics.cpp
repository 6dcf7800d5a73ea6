/*
 * Runs the analytics service as a process-wide singleton. It accepts event and page tracking,
 * checks and trims log names and properties, and puts each log into the normal or critical channel
 * unit according to its flags. It keeps transmission targets keyed by token, with one default
 * target set from the start token, and passes channel send callbacks on to the delegate. Most
 * state is guarded by the service's recursive lock. startWithChannelGroup must run before tracking
 * has any effect, and the flush interval has to be set before it. Turning the service on or off
 * through applyEnabledState starts or stops the session tracker and its channel delegates.
 * Automatic page tracking keeps the name of a page seen while analytics was unavailable and tracks
 * it once the service is enabled again.
 */
#include "telemetry/TLAnalytics.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UUID.h"
#include "telemetry/TLAnalyticsTransmissionTarget.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLSingleton.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"

namespace fm {

std::shared_ptr<TLAnalytics> TLAnalytics::sharedInstance() {
    // The session tracker's delegate is set here, after make_shared, because it needs the shared
    // pointer that the constructor doesn't have yet.
    return TLSingleton<TLAnalytics>::slot().get([] {
        auto analytics = std::make_shared<TLAnalytics>();
        analytics->sessionTracker_->setDelegate(analytics);
        return analytics;
    });
}

void TLAnalytics::resetSharedInstance() {
    // Only an instance that existed is stopped. Holders of the old pointer keep it alive, but its
    // tracker no longer runs.
    if (auto old = TLSingleton<TLAnalytics>::slot().reset()) old->sessionTracker_->stop();
}

TLAnalytics::TLAnalytics() {
    // Moves values stored under the older user-defaults keys to the current ones before the
    // service reads them.
    TLTelemetryUserDefaults::shared().migrateKeys({{"TMTelemetryAnalyticsIsEnabled",
                                                    TLUserDefaultsPrefixKey("kTMAnalyticsIsEnabledKey")},
                                                   {"TMTelemetryPastSessions", std::string("pastSessionsKey")}},
                                                  "Analytics");
    // Registers factories so that archives written with the older TM class names decode into the
    // TL types.
    TLUtility::addMigrationClasses({
        {"TMSessionHistoryInfo", tlFactory<TLSessionHistoryInfo>()},
        {"TMAbstractLog", tlFactory<TLAbstractLog>()},
        {"TMEventLog", tlFactory<TLEventLog>()},
        {"TMPageLog", tlFactory<TLPageLog>()},
        {"TMEventProperties", tlFactory<TLEventProperties>()},
        {"TMLogWithNameAndProperties", tlFactory<TLLogWithNameAndProperties>()},
        {"TMBooleanTypedProperty", tlFactory<TLBooleanTypedProperty>()},
        {"TMDateTimeTypedProperty", tlFactory<TLDateTimeTypedProperty>()},
        {"TMDoubleTypedProperty", tlFactory<TLDoubleTypedProperty>()},
        {"TMLongTypedProperty", tlFactory<TLLongTypedProperty>()},
        {"TMStringTypedProperty", tlFactory<TLStringTypedProperty>()},
        {"TMTypedProperty", tlFactory<TLTypedProperty>()},
        {"TMStartSessionLog", tlFactory<TLStartSessionLog>()},
    });
    sessionTracker_ = std::make_shared<TLSessionTracker>();
}

TLAnalytics::~TLAnalytics() {
    // Releases the child targets of every cached target and of the default target, which is not in
    // the map.
    for (auto& [token, target] : transmissionTargets_) target->releaseChildTransmissionTargets();
    if (defaultTransmissionTarget_) defaultTransmissionTarget_->releaseChildTransmissionTargets();
}

// ---- life cycle ----

void TLAnalytics::startWithChannelGroup(std::shared_ptr<TLChannelGroupProtocol> channelGroup,
                                        std::optional<std::string> appSecret,
                                        std::optional<std::string> transmissionTargetToken, bool fromApplication) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    // flushInterval_ is read only here, which is why setTransmissionInterval refuses changes once
    // the service is started.
    channelUnitConfiguration_ = TLChannelUnitConfiguration::defaultConfiguration(kGroupId, flushInterval_);
    TLServiceAbstract::startWithChannelGroup(std::move(channelGroup), std::move(appSecret), transmissionTargetToken,
                                             fromApplication);
    if (transmissionTargetToken)
        defaultTransmissionTarget_ = createTransmissionTargetForToken(*transmissionTargetToken);
    // Runs after the base start, so the critical unit is added to the channelGroup_ the base has
    // set up. Its group id is kCriticalGroupId rather than kGroupId.
    criticalChannelUnit_ = channelGroup_->addChannelUnitWithConfiguration(
        TLChannelUnitConfiguration::defaultConfiguration(kCriticalGroupId));
    TLLogVerbose(kLogTag, "Started Analytics service.");
}

void TLAnalytics::updateConfigurationWithAppSecret(std::optional<std::string> appSecret,
                                                   std::optional<std::string> transmissionTargetToken) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    TLServiceAbstract::updateConfigurationWithAppSecret(std::move(appSecret), transmissionTargetToken);
    // Only fills a missing default target. If one already exists, a later token does not replace
    // it.
    if (transmissionTargetToken && !defaultTransmissionTarget_) {
        defaultTransmissionTarget_ = createTransmissionTargetForToken(*transmissionTargetToken);
    }
}

void TLAnalytics::applyEnabledState(bool enabled) {
    TLServiceAbstract::applyEnabledState(enabled);
    // The critical unit follows the enabled state; on disabling, the true argument also deletes
    // its stored data.
    if (criticalChannelUnit_) criticalChannelUnit_->setEnabledAndDeleteDataOnDisabled(enabled, true);
    if (enabled) {
        // Resuming, session tracking and channel delegates apply only when the service was started
        // from the application, not from a library.
        if (startedFromApplication_) {
            resume();
            sessionTracker_->start();
            if (channelGroup_) {
                channelGroup_->addDelegate(sessionTracker_);
                channelGroup_->addDelegate(self());
            }
            if (autoPageTrackingEnabled_) {
                std::weak_ptr<TLAnalytics> weak = self();
                // Replays a page missed while analytics was unavailable. It runs on the main queue
                // and holds a weak pointer, so a discarded instance or an empty name tracks
                // nothing.
                mainQueue().async([weak] {
                    auto page = TLAnalyticsCategory::missedPageViewName();
                    if (auto analytics = weak.lock(); analytics && page && !page->empty())
                        analytics->trackPage(page, std::nullopt);
                });
            }
        }
        TLLogInfo(kLogTag, "Analytics service has been enabled.");
    } else {
        if (startedFromApplication_) {
            if (channelGroup_) {
                channelGroup_->removeDelegate(sessionTracker_);
                // Removes the delegates in the reverse order of adding them, before the tracker
                // stops.
                channelGroup_->removeDelegate(self());
            }
            sessionTracker_->stop();
            TLSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
        }
        TLLogInfo(kLogTag, "Analytics service has been disabled.");
    }
}

void TLAnalytics::setEnabled(bool enabled) {
    // The targets are copied under the lock and enabled after it is released, so each target's
    // setEnabled runs without this service's lock held.
    TLServiceAbstract::setEnabled(enabled);
    std::vector<std::shared_ptr<TLAnalyticsTransmissionTarget>> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(this->lock());
        for (const auto& [token, target] : transmissionTargets_) targets.push_back(target);
        if (defaultTransmissionTarget_) targets.push_back(defaultTransmissionTarget_);
    }
    for (const auto& target : targets) target->setEnabled(enabled);
}

void TLAnalytics::pause() {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    if (!canBeUsed()) return;
    // Pausing is keyed by this object, and resume passes the same object. shared_from_this
    // requires the instance to be owned by a shared_ptr, as sharedInstance ensures.
    if (channelUnit_) channelUnit_->pauseWithIdentifyingObject(shared_from_this());
    if (criticalChannelUnit_) criticalChannelUnit_->pauseWithIdentifyingObject(shared_from_this());
}

void TLAnalytics::resume() {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    if (!canBeUsed()) return;
    if (channelUnit_) channelUnit_->resumeWithIdentifyingObject(shared_from_this());
    if (criticalChannelUnit_) criticalChannelUnit_->resumeWithIdentifyingObject(shared_from_this());
}

void TLAnalytics::setTransmissionInterval(uint64_t seconds) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    if (isStarted()) {
        TLLogError(kLogTag, "The transmission interval should be set before the TLAnalytics service is started.");
        return;
    }
    // A value outside [kMinFlushInterval, kMaxFlushInterval] is logged and ignored, and the
    // previous interval stays.
    if (seconds < kMinFlushInterval || seconds > kMaxFlushInterval) {
        TLLogError(kLogTag,
                   "The transmission interval is not valid, it should be between %u second(s) and %u second(s) (%u "
                   "day).",
                   static_cast<unsigned>(kMinFlushInterval), static_cast<unsigned>(kMaxFlushInterval), 1u);
        return;
    }
    flushInterval_ = seconds;
    TLLogDebug(kLogTag, "Transmission interval set to %u second(s)", static_cast<unsigned>(seconds));
}

void TLAnalytics::setDelegate(std::shared_ptr<TLAnalyticsDelegate> delegate) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    delegate_ = std::move(delegate);
}

std::shared_ptr<TLAnalyticsDelegate> TLAnalytics::delegate() {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    return delegate_;
}

// ---- tracking ----

void TLAnalytics::trackEvent(const std::string& name, const std::optional<Value::Dictionary>& properties,
                             uint32_t flags) {
    // The static helpers pass no target, so the instance method falls back to the default
    // transmission target.
    sharedInstance()->trackEvent(name, properties, nullptr, flags);
}

void TLAnalytics::trackEvent(const std::string& name, const std::shared_ptr<TLEventProperties>& properties,
                             uint32_t flags) {
    sharedInstance()->trackEvent(name, properties, nullptr, flags);
}

void TLAnalytics::trackPage(const std::string& name) { sharedInstance()->trackPage(name, std::nullopt); }

void TLAnalytics::trackEvent(const std::optional<std::string>& name, const std::optional<Value::Dictionary>& properties,
                             const std::shared_ptr<TLAnalyticsTransmissionTarget>& target, uint32_t flags) {
    std::shared_ptr<TLEventProperties> typed;
    // Untyped properties pass through removeInvalidProperties first, which keeps string values
    // only, and are then wrapped as typed properties.
    if (properties) typed = std::make_shared<TLEventProperties>(removeInvalidProperties(*properties));
    trackEvent(name, typed, target, flags);
}

void TLAnalytics::trackEvent(const std::optional<std::string>& name, std::shared_ptr<TLEventProperties> properties,
                             std::shared_ptr<TLAnalyticsTransmissionTarget> target, uint32_t flags) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    // When the service is not usable or is disabled, the event is dropped silently.
    if (!canBeUsed() || !isEnabled()) return;
    if (!target) target = defaultTransmissionTarget_;
    // Only the persistence bits are checked. Any value other than exactly normal or critical is
    // logged and replaced by normal.
    uint32_t persistence = flags & TLFlagsPersistenceMask;
    if (persistence != TLFlagsNormal && persistence != TLFlagsCritical) {
        TLLogWarning(kLogTag, "Invalid flags (%u) received, using normal as a default.", persistence);
        persistence = TLFlagsNormal;
    }
    auto log = std::make_shared<TLEventLog>();
    // A disabled target drops the event. An enabled one adds its token, becomes the log's tag for
    // identity equality, and adds the user id only when it is the default target.
    if (target) {
        if (!target->isEnabled()) {
            TLLogError(kLogTag, "This transmission target is disabled.");
            return;
        }
        log->addTransmissionTargetToken(target->transmissionTargetToken());
        log->tag = target.get();
        if (target == defaultTransmissionTarget_) log->userId = TLUserIdContext::sharedInstance()->userId();
    } else {
        // With no target at all, the typed properties are cleaned instead: their count is capped
        // and long names and strings are cut.
        properties = validateTelemetryEventProperties(properties);
    }
    log->name = name;
    log->eventId = UUID::random().string();
    // Empty properties are left off the log rather than sent as an empty set.
    if (properties && !properties->isEmpty()) log->typedProperties = properties;
    sendLog(log, persistence);
}

void TLAnalytics::trackPage(const std::optional<std::string>& name,
                            const std::optional<Value::Dictionary>& properties) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    if (!canBeUsed() || !isEnabled()) return;
    auto log = std::make_shared<TLPageLog>();
    log->name = name;
    // Page properties are reduced to string values; an empty dictionary is not attached.
    if (properties && !properties->empty()) log->properties = removeInvalidProperties(*properties);
    sendLog(log, TLFlagsNormal);
}

void TLAnalytics::sendLog(const TLLogPtr& log, uint32_t flags) {
    // The critical bit selects the critical unit. When that unit doesn't exist yet, the log is
    // dropped.
    auto unit = (flags & TLFlagsCritical) ? criticalChannelUnit_ : channelUnit_;
    if (unit) unit->enqueueItem(log, flags);
}

// Keeps only entries with a string key and a string value. Null values and non-string keys are
// logged, while other non-string values are dropped without a message.
Value::Dictionary TLAnalytics::removeInvalidProperties(const Value::Dictionary& properties) {
    Value::Dictionary valid;
    for (const auto& entry : properties) {
        const Value& key = entry.first;
        const Value& value = entry.second;
        if (!key.isString()) {
            TLLogWarning(kLogTag, "Event property contains an invalid key, dropping the property.");
            continue;
        }
        if (value.isNull()) {
            TLLogWarning(kLogTag, "Event property contains an invalid value for key %@, dropping the property.", key);
            continue;
        }
        if (value.isString()) valid.set(key, value);
    }
    return valid;
}

// Logs produced by the session tracker always go out with normal persistence.
void TLAnalytics::sessionTrackerProcessLog(TLSessionTracker&, const TLLogPtr& log) { sendLog(log, TLFlagsNormal); }

// ---- transmission targets ----

std::shared_ptr<TLAnalyticsTransmissionTarget> TLAnalytics::transmissionTargetForToken(const std::string& token) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    // Targets made here are cached under their token and returned again on later calls. The
    // default target comes from createTransmissionTargetForToken directly and is not put in this
    // map.
    auto it = transmissionTargets_.find(token);
    if (it != transmissionTargets_.end()) {
        TLLogDebug(kLogTag, "Returning transmission target found with id %@.",
                   TLUtility::targetKeyFromTargetToken(token).value_or(""));
        return it->second;
    }
    auto target = createTransmissionTargetForToken(token);
    transmissionTargets_[token] = target;
    return target;
}

std::shared_ptr<TLAnalyticsTransmissionTarget> TLAnalytics::createTransmissionTargetForToken(const std::string& token) {
    // Creates a target with no parent on the current channel group; nothing is cached here.
    auto target = TLAnalyticsTransmissionTarget::make(token, nullptr, channelGroup_);
    TLLogDebug(kLogTag, "Created transmission target with target key %@.",
               TLUtility::targetKeyFromTargetToken(token).value_or(""));
    return target;
}

std::shared_ptr<TLChannelUnitProtocol> TLAnalytics::eventCollectorUnit(bool critical) {
    // The unit is looked up lazily under the base group id plus the event collector suffix and
    // kept once found. Without a channel group, the call returns null and tries again next time.
    auto& slot = critical ? eventCollectorCriticalChannelUnit_ : eventCollectorChannelUnit_;
    if (!slot && channelGroup_) {
        slot = channelGroup_->channelUnitForGroupId(std::string(critical ? kCriticalGroupId : kGroupId) +
                                                    kTLEventCollectorGroupIdSuffix);
    }
    return slot;
}

void TLAnalytics::pauseTransmissionTargetForToken(const std::string& token) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    // Pausing by token applies to both the normal and the critical event collector units; absent
    // units are skipped.
    for (bool critical : {false, true})
        if (auto unit = eventCollectorUnit(critical)) unit->pauseSendingLogsWithToken(token);
}

void TLAnalytics::resumeTransmissionTargetForToken(const std::string& token) {
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    for (bool critical : {false, true})
        if (auto unit = eventCollectorUnit(critical)) unit->resumeSendingLogsWithToken(token);
}

// ---- validation ----

bool TLAnalytics::channelUnitShouldFilterLog(TLChannelUnitProtocol&, const TLLogPtr& log) {
    auto named = std::dynamic_pointer_cast<TLLogWithNameAndProperties>(log);
    // Only event and page logs are checked; every other log passes. Returning true makes the
    // channel drop the log, which happens when validateLog rejects it.
    if (!named || !(std::dynamic_pointer_cast<TLEventLog>(log) || std::dynamic_pointer_cast<TLPageLog>(log)))
        return false;
    return !validateLog(*named);
}

bool TLAnalytics::validateLog(TLLogWithNameAndProperties& log) {
    // Changes the log in place: a valid name may be truncated, and properties are replaced by
    // their validated form, with absent properties validated as an empty dictionary.
    const std::string type = log.type.value_or("");
    auto name = validateEventName(log.name, type);
    if (!name) return false;
    log.name = name;
    log.properties = TLUtility::validateProperties(log.properties.value_or(Value::Dictionary()), *name, type);
    return true;
}

std::optional<std::string> TLAnalytics::validateEventName(const std::optional<std::string>& name,
                                                          const std::string& logType) {
    // A missing or empty name rejects the log. A name longer than kMaxEventNameLength UTF-16 units
    // is cut to that length rather than rejected.
    if (!name || name->empty()) {
        TLLogError(kLogTag, "%@ name cannot be null or empty", logType);
        return std::nullopt;
    }
    if (utf16Length(*name) > kMaxEventNameLength) {
        TLLogWarning(kLogTag, "%@ '%@' : name length cannot be longer than %d characters. Name will be truncated.",
                     logType, *name, static_cast<int>(kMaxEventNameLength));
        return utf16Prefix(*name, kMaxEventNameLength);
    }
    return name;
}

std::shared_ptr<TLEventProperties> TLAnalytics::validateTelemetryEventProperties(
    const std::shared_ptr<TLEventProperties>& properties) {
    // Always returns a non-null set. Copying stops once kMaxPropertiesPerEvent properties are
    // kept, and properties of unknown type are skipped without counting.
    auto valid = std::make_shared<TLEventProperties>();
    if (!properties) return valid;
    for (const auto& [name, value] : properties->properties()) {
        if (valid->count() >= kMaxPropertiesPerEvent) {
            TLLogWarning(kLogTag, "Typed properties cannot contain more than %d items. Skipping other properties.",
                         static_cast<int>(kMaxPropertiesPerEvent));
            break;
        }
        if (auto property = validateTelemetryTypedProperty(value.objectAs<TLTypedProperty>()))
            valid->setProperty(property);
    }
    return valid;
}

std::shared_ptr<TLTypedProperty> TLAnalytics::validateTelemetryTypedProperty(
    const std::shared_ptr<TLTypedProperty>& property) {
    // Makes a fresh copy of each known type, so the caller's property objects are never changed.
    // Only string values are truncated, and every name passes through
    // validateTelemetryPropertyName.
    std::shared_ptr<TLTypedProperty> copy;
    if (auto p = std::dynamic_pointer_cast<TLStringTypedProperty>(property)) {
        auto s = std::make_shared<TLStringTypedProperty>();
        if (p->value) s->value = validateTelemetryStringTypedPropertyValue(*p->value);
        copy = s;
    } else if (auto p = std::dynamic_pointer_cast<TLBooleanTypedProperty>(property)) {
        auto b = std::make_shared<TLBooleanTypedProperty>();
        b->value = p->value;
        copy = b;
    } else if (auto p = std::dynamic_pointer_cast<TLLongTypedProperty>(property)) {
        auto l = std::make_shared<TLLongTypedProperty>();
        l->value = p->value;
        copy = l;
    } else if (auto p = std::dynamic_pointer_cast<TLDoubleTypedProperty>(property)) {
        auto d = std::make_shared<TLDoubleTypedProperty>();
        d->value = p->value;
        copy = d;
    } else if (auto p = std::dynamic_pointer_cast<TLDateTimeTypedProperty>(property)) {
        auto d = std::make_shared<TLDateTimeTypedProperty>();
        d->value = p->value;
        copy = d;
    } else {
        return nullptr;
    }
    copy->name = validateTelemetryPropertyName(property->name.value_or(""));
    return copy;
}

std::string TLAnalytics::validateTelemetryPropertyName(const std::string& name) {
    // Lengths are counted in UTF-16 units, and a longer name is cut to its first
    // kMaxPropertyLength units.
    if (utf16Length(name) <= kMaxPropertyLength) return name;
    TLLogWarning(kLogTag,
                 "Typed property '%@': key length cannot exceed %d characters. Property value will be truncated.", name,
                 static_cast<int>(kMaxPropertyLength));
    return utf16Prefix(name, kMaxPropertyLength);
}

std::string TLAnalytics::validateTelemetryStringTypedPropertyValue(const std::string& value) {
    // Same limit and truncation as property names, applied to string values.
    if (utf16Length(value) <= kMaxPropertyLength) return value;
    TLLogWarning(kLogTag, "Typed property value length cannot exceed %d characters. Property value will be truncated.",
                 static_cast<int>(kMaxPropertyLength));
    return utf16Prefix(value, kMaxPropertyLength);
}

// ---- send observation ----

void TLAnalytics::channelWillSendLog(TLChannelProtocol&, const TLLogPtr& log) {
    // The delegate is read under the lock and called outside it. Only event and page logs are
    // reported; other logs are ignored.
    auto d = delegate();
    if (!d) return;
    if (auto event = std::dynamic_pointer_cast<TLEventLog>(log))
        d->analyticsWillSendEventLog(*this, event);
    else if (auto page = std::dynamic_pointer_cast<TLPageLog>(log))
        d->analyticsWillSendPageLog(*this, page);
}

void TLAnalytics::channelDidSucceedSendingLog(TLChannelProtocol&, const TLLogPtr& log) {
    auto d = delegate();
    if (!d) return;
    if (auto event = std::dynamic_pointer_cast<TLEventLog>(log))
        d->analyticsDidSucceedSendingEventLog(*this, event);
    else if (auto page = std::dynamic_pointer_cast<TLPageLog>(log))
        d->analyticsDidSucceedSendingPageLog(*this, page);
}

void TLAnalytics::channelDidFailSendingLog(TLChannelProtocol&, const TLLogPtr& log, const std::optional<Error>& error) {
    auto d = delegate();
    if (!d) return;
    if (auto event = std::dynamic_pointer_cast<TLEventLog>(log))
        d->analyticsDidFailSendingEventLog(*this, event, error);
    else if (auto page = std::dynamic_pointer_cast<TLPageLog>(log))
        d->analyticsDidFailSendingPageLog(*this, page, error);
}

// ---- automatic page tracking ----

namespace {
// Shared state for automatic page tracking, all of it read and written under its own mutex and
// separate from the service lock.
struct PageTracking {
    std::mutex mutex;
    bool active = false;
    std::optional<std::string> missedPage;
};
PageTracking& pageTracking() {
    // Allocated once and never deleted, so it stays usable whatever order static objects are
    // destroyed in.
    static PageTracking* p = new PageTracking;
    return *p;
}
}  // namespace

void TLAnalyticsCategory::activateCategory() {
    std::lock_guard<std::mutex> lock(pageTracking().mutex);
    pageTracking().active = true;
}

bool TLAnalyticsCategory::isActive() {
    std::lock_guard<std::mutex> lock(pageTracking().mutex);
    return pageTracking().active;
}

std::optional<std::string> TLAnalyticsCategory::pageNameForViewControllerClassName(const std::string& className) {
    // Container controllers do not count as pages.
    if (className == "NSSplitViewController" || className == "NSTabViewController" || className == "NSPageController") {
        return std::nullopt;
    }
    // Drops everything up to and including the last '.' and then a trailing "ViewController" if
    // something remains. For example, "App.SettingsViewController" becomes "Settings", while
    // "ViewController" alone stays unchanged.
    std::string name = className.substr(className.rfind('.') == std::string::npos ? 0 : className.rfind('.') + 1);
    const std::string suffix = "ViewController";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.erase(name.size() - suffix.size());
    }
    return name;
}

void TLAnalyticsCategory::viewWillAppear(const std::string& viewControllerClassName) {
    if (!isActive()) return;
    auto analytics = TLAnalytics::sharedInstance();
    if (!analytics->isAutoPageTrackingEnabled()) return;
    auto page = pageNameForViewControllerClassName(viewControllerClassName);
    if (!page) return;
    // When analytics is available, the page is tracked now and any remembered page is cleared.
    // Otherwise this page replaces whatever page was remembered before.
    if (analytics->isAvailable()) {
        setMissedPageViewName(std::nullopt);
        analytics->trackPage(page, std::nullopt);
    } else {
        setMissedPageViewName(page);
    }
}

std::optional<std::string> TLAnalyticsCategory::missedPageViewName() {
    std::lock_guard<std::mutex> lock(pageTracking().mutex);
    return pageTracking().missedPage;
}

void TLAnalyticsCategory::setMissedPageViewName(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(pageTracking().mutex);
    pageTracking().missedPage = std::move(name);
}

}  // namespace fm
