/*
 * Gives each transmission target its enabled state, pause and resume, child lookup and
 * authentication tickets, and gives each property configurator its overrides and device
 * identifier. Both are channel delegates that edit Common Schema logs as they are prepared: the
 * configurator fills app, user and device fields, and the target adds the ticket key. Values set
 * on nearer targets win over their ancestors. A target's enabled flag lives in the telemetry user
 * defaults, and its state and settings are read and written under the analytics service's
 * recursive lock, which the service's own tracking also uses.
 */
#include "telemetry/TLAnalyticsTransmissionTarget.h"

#include "platform/crypto/Crypto.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/UUID.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
// The analytics service's lock: targets and configurators share it with the service's tracking.
std::recursive_mutex& analyticsLock() { return TLAnalytics::sharedInstance()->lock(); }

// The one authentication provider shared by all targets, guarded by its own mutex rather than the
// analytics lock.
struct Provider {
    std::mutex mutex;
    std::shared_ptr<TLAuthenticationProvider> provider;
};
Provider& provider() {
    // Heap-allocated and never freed, so it stays usable during static destruction at exit.
    static Provider* p = new Provider;
    return *p;
}
}  // namespace

// ---- target ----

std::shared_ptr<TLAnalyticsTransmissionTarget> TLAnalyticsTransmissionTarget::make(
    const std::string& token, std::shared_ptr<TLAnalyticsTransmissionTarget> parent,
    std::shared_ptr<TLChannelGroupProtocol> channelGroup) {
    // The constructor is private, so make_shared cannot reach it. The configurator gets a weak
    // pointer back to the target, while the target owns the configurator.
    std::shared_ptr<TLAnalyticsTransmissionTarget> target(new TLAnalyticsTransmissionTarget());
    target->propertyConfigurator_ = std::make_shared<TLPropertyConfigurator>(target);
    target->channelGroup_ = std::move(channelGroup);
    target->parentTarget_ = std::move(parent);
    target->transmissionTargetToken_ = token;
    // For example, if the service's key is "AnalyticsIsEnabled" and the token's target key is
    // "abc", the key is "AnalyticsIsEnabled/abc". A token with no derivable target key gives
    // "AnalyticsIsEnabled/".
    target->isEnabledKey_ = format("%@/%@", TLAnalytics::sharedInstance()->isEnabledKey(),
                                   TLUtility::targetKeyFromTargetToken(token).value_or(""));
    // A disabled parent, or a disabled service for a root, writes false over any stored state, so
    // the new target starts disabled.
    if (!target->isImmediateParent()) TLTelemetryUserDefaults::shared().setObject(Value(false), target->isEnabledKey_);
    if (target->channelGroup_) {
        target->channelGroup_->addDelegate(target->propertyConfigurator_);
        target->channelGroup_->addDelegate(target);
    }
    return target;
}

void TLAnalyticsTransmissionTarget::trackEvent(const std::string& name,
                                               const std::optional<Value::Dictionary>& properties, uint32_t flags) {
    std::shared_ptr<TLEventProperties> typed;
    if (properties) {
        typed = std::make_shared<TLEventProperties>();
        for (const auto& [key, value] : *properties) {
            // A non-string key or value reaches setString as an empty optional. Every value is
            // stored as a string property.
            typed->setString(value.isString() ? std::optional<std::string>(value.asString()) : std::nullopt,
                             key.isString() ? std::optional<std::string>(key.asString()) : std::nullopt);
        }
    }
    trackEvent(name, typed, flags);
}

void TLAnalyticsTransmissionTarget::trackEvent(const std::string& name,
                                               const std::shared_ptr<TLEventProperties>& properties, uint32_t flags) {
    // The walk starts at this target and climbs to the root. mergeTypedPropertiesWith only adds
    // names not yet present, so a nearer target's value for a name beats its ancestors'.
    auto merged = std::make_shared<TLEventProperties>();
    for (auto target = std::static_pointer_cast<TLAnalyticsTransmissionTarget>(shared_from_this()); target;
         target = target->parentTarget_) {
        target->propertyConfigurator_->mergeTypedPropertiesWith(*merged);
    }
    if (properties) merged->mergeEventProperties(*properties);
    // With no properties from the caller and none from any configurator, a null pointer is passed
    // on rather than an empty container.
    if (!properties && merged->isEmpty()) merged.reset();
    TLAnalytics::sharedInstance()->trackEvent(
        name, merged, std::static_pointer_cast<TLAnalyticsTransmissionTarget>(shared_from_this()), flags);
}

std::shared_ptr<TLAnalyticsTransmissionTarget> TLAnalyticsTransmissionTarget::transmissionTargetForToken(
    const std::string& token) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    // operator[] inserts an empty slot on first lookup, and make then fills it. Holding the lock
    // means concurrent callers get the same child. The child shares this target's channel group.
    auto& child = childTransmissionTargets_[token];
    if (!child)
        child = make(token, std::static_pointer_cast<TLAnalyticsTransmissionTarget>(shared_from_this()), channelGroup_);
    return child;
}

void TLAnalyticsTransmissionTarget::releaseChildTransmissionTargets() {
    // The map is emptied before recursing, so each child's children are released in turn. Clearing
    // the moved-from map leaves it in a known empty state.
    auto children = std::move(childTransmissionTargets_);
    childTransmissionTargets_.clear();
    for (auto& [token, child] : children) child->releaseChildTransmissionTargets();
}

bool TLAnalyticsTransmissionTarget::isEnabled() {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    Value stored = TLTelemetryUserDefaults::shared().objectForKey(isEnabledKey_);
    // A missing or non-number stored value counts as enabled.
    return stored.isNumber() ? stored.asBool() : true;
}

bool TLAnalyticsTransmissionTarget::isImmediateParent() {
    if (parentTarget_) return parentTarget_->isEnabled();
    return TLServiceAbstract::isEnabled(*TLAnalytics::sharedInstance());
}

void TLAnalyticsTransmissionTarget::setEnabled(bool enabled) {
    std::vector<std::shared_ptr<TLAnalyticsTransmissionTarget>> children;
    {
        std::lock_guard<std::recursive_mutex> lock(analyticsLock());
        if (enabled != isEnabled()) {
            // Enabling is refused while the parent chain or the service is disabled. The early
            // return also skips the children.
            if (enabled && !isImmediateParent()) {
                TLLogWarning(TLAnalytics::kLogTag,
                             "Can't enable; parent transmission target and/or Analytics service is disabled.");
                return;
            }
            TLTelemetryUserDefaults::shared().setObject(Value(enabled), isEnabledKey_);
            // Resume runs after the new state is stored, because resume checks isEnabled.
            // Disabling does not call pause.
            if (enabled) resume();
        }
        for (const auto& [token, child] : childTransmissionTargets_) children.push_back(child);
    }
    // Children are collected under the lock but updated after it is released, each through its own
    // setEnabled with the same checks.
    for (const auto& child : children) child->setEnabled(enabled);
}

void TLAnalyticsTransmissionTarget::pause() {
    if (!isEnabled()) {
        TLLogError(TLAnalytics::kLogTag, "This transmission target is disabled.");
        return;
    }
    TLAnalytics::sharedInstance()->pauseTransmissionTargetForToken(transmissionTargetToken_);
}

void TLAnalyticsTransmissionTarget::resume() {
    if (!isEnabled()) {
        TLLogError(TLAnalytics::kLogTag, "This transmission target is disabled.");
        return;
    }
    TLAnalytics::sharedInstance()->resumeTransmissionTargetForToken(transmissionTargetToken_);
}

void TLAnalyticsTransmissionTarget::channelPrepareLog(TLChannelProtocol&, const TLLogPtr& log) {
    auto csLog = std::dynamic_pointer_cast<TLCommonSchemaLog>(log);
    // Only Common Schema logs addressed to this target's token are touched.
    if (!csLog || !csLog->transmissionTargetTokens().count(transmissionTargetToken_)) return;
    auto auth = authenticationProvider();
    if (!auth || !isEnabled()) return;
    if (!csLog->ext) csLog->ext = std::make_shared<TLCSExtensions>();
    if (!csLog->ext->protocolExt) csLog->ext->protocolExt = std::make_shared<TLProtocolExtension>();
    // Replaces any existing ticket keys with the single hash of the current provider.
    csLog->ext->protocolExt->ticketKeys = std::vector<std::string>{auth->ticketKeyHash()};
    auth->checkTokenExpiry();
}

void TLAnalyticsTransmissionTarget::addAuthenticationProvider(std::shared_ptr<TLAuthenticationProvider> authProvider) {
    if (!authProvider) {
        TLLogError(TLAnalytics::kLogTag, "Authentication provider may not be null.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(provider().mutex);
        provider().provider = authProvider;
    }
    // Token acquisition starts outside the mutex. The provider replaces any earlier one, while
    // setAuthenticationProvider swaps it without acquiring a token and also accepts null.
    authProvider->acquireTokenAsync();
}

std::shared_ptr<TLAuthenticationProvider> TLAnalyticsTransmissionTarget::authenticationProvider() {
    std::lock_guard<std::mutex> lock(provider().mutex);
    return provider().provider;
}

void TLAnalyticsTransmissionTarget::setAuthenticationProvider(std::shared_ptr<TLAuthenticationProvider> authProvider) {
    std::lock_guard<std::mutex> lock(provider().mutex);
    provider().provider = std::move(authProvider);
}

// ---- property configurator ----

TLPropertyConfigurator::TLPropertyConfigurator(const std::shared_ptr<TLAnalyticsTransmissionTarget>& transmissionTarget)
    : transmissionTarget_(transmissionTarget) {}

void TLPropertyConfigurator::setAppVersion(std::optional<std::string> appVersion) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    appVersion_ = std::move(appVersion);
}
void TLPropertyConfigurator::setAppName(std::optional<std::string> appName) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    appName_ = std::move(appName);
}
void TLPropertyConfigurator::setAppLocale(std::optional<std::string> appLocale) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    appLocale_ = std::move(appLocale);
}
void TLPropertyConfigurator::setUserId(const std::optional<std::string>& userId) {
    // An invalid id is ignored and the earlier value is kept.
    if (!TLUserIdContext::isUserIdValidForEventCollector(userId)) return;
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    userId_ = TLUserIdContext::prefixedUserIdFromUserId(userId);
}

std::optional<std::string> TLPropertyConfigurator::appVersion() const {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    return appVersion_;
}
std::optional<std::string> TLPropertyConfigurator::appName() const {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    return appName_;
}
std::optional<std::string> TLPropertyConfigurator::appLocale() const {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    return appLocale_;
}
std::optional<std::string> TLPropertyConfigurator::userId() const {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    return userId_;
}
std::optional<std::string> TLPropertyConfigurator::deviceId() const {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    return deviceId_;
}

void TLPropertyConfigurator::setEventPropertyString(const std::optional<std::string>& value,
                                                    const std::optional<std::string>& key) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    eventProperties_->setString(value, key);
}
void TLPropertyConfigurator::setEventPropertyDouble(double value, const std::optional<std::string>& key) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    eventProperties_->setDouble(value, key);
}
void TLPropertyConfigurator::setEventPropertyInt64(int64_t value, const std::optional<std::string>& key) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    eventProperties_->setInt64(value, key);
}
void TLPropertyConfigurator::setEventPropertyBool(bool value, const std::optional<std::string>& key) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    eventProperties_->setBool(value, key);
}
void TLPropertyConfigurator::setEventPropertyDate(const std::optional<double>& value,
                                                  const std::optional<std::string>& key) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    eventProperties_->setDate(value, key);
}

void TLPropertyConfigurator::removeEventPropertyForKey(const std::optional<std::string>& key) {
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    if (!key) {
        TLLogError(TLAnalytics::kLogTag, "Event property key to remove cannot be nil.");
        return;
    }
    eventProperties_->removePropertyNamed(*key);
}

void TLPropertyConfigurator::mergeTypedPropertiesWith(TLEventProperties& properties) {
    // The lock is recursive, so this can run inside callers already holding it.
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    for (const auto& [name, property] : eventProperties_->properties()) {
        // Existing names in the container win. Only properties whose names are missing are copied.
        if (!properties.propertyNamed(name.asString())) properties.setProperty(property.objectAs<TLTypedProperty>());
    }
}

std::optional<std::string> TLPropertyConfigurator::getDeviceIdentifier() {
    // The machine's identifier is kept private: what leaves is an HMAC of it keyed for this application, shaped
    // as a version 4 UUID (the scheme of systemd's application-specific machine ids).
    std::optional<std::string> text = files::readTextFile("/etc/machine-id");
    if (!text) text = files::readTextFile("/var/lib/dbus/machine-id");
    if (!text) return std::nullopt;
    // Only the first line is used. It must be exactly 32 hex characters; for example
    // "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" is regrouped 8-4-4-4-12 into UUID text for parsing.
    std::string hex = text->substr(0, text->find_first_of("\r\n"));
    if (hex.size() != 32) return std::nullopt;
    auto machine = UUID::fromString(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                                    hex.substr(16, 4) + "-" + hex.substr(20));
    if (!machine) return std::nullopt;
    const std::string application = TLUtility::bundleIdentifier();
    crypto::Bytes key(machine->bytes.begin(), machine->bytes.end());
    // The key is the machine id's 16 bytes and the message is the bundle identifier, so different
    // applications on one machine get unrelated identifiers.
    crypto::Bytes digest = crypto::hmacSHA256(key, reinterpret_cast<const uint8_t*>(application.data()),
                                              application.size());
    UUID id;
    std::copy_n(digest.begin(), 16, id.bytes.begin());
    // The first 16 bytes of the 32-byte digest are kept. The version nibble is set to 4 and the
    // top two bits of byte 8 to 10, giving the standard UUID variant.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return format("%c:%@", 'u', id.string());
}

void TLPropertyConfigurator::collectDeviceId() {
    // The files are read and hashed before the lock is taken, so disk access does not hold the
    // analytics lock.
    auto id = getDeviceIdentifier();
    std::lock_guard<std::recursive_mutex> lock(analyticsLock());
    deviceId_ = std::move(id);
}

void TLPropertyConfigurator::channelPrepareLog(TLChannelProtocol&, const TLLogPtr& log) {
    auto target = transmissionTarget_.lock();
    auto csLog = std::dynamic_pointer_cast<TLCommonSchemaLog>(log);
    // Only logs tagged with this configurator's own target, and only while that target is enabled.
    if (!target || !csLog || csLog->tag != target.get() || !target->isEnabled()) return;
    std::optional<std::string> version, name, locale, user;
    // Each field takes the nearest non-empty value from this target up to the root.
    for (auto t = target; t; t = t->parentTarget()) {
        auto configurator = t->propertyConfigurator();
        if (!version) version = configurator->appVersion();
        if (!name) name = configurator->appName();
        if (!locale) locale = configurator->appLocale();
        if (!user) user = configurator->userId();
    }
    if (!csLog->ext) csLog->ext = std::make_shared<TLCSExtensions>();
    auto& ext = *csLog->ext;
    if (!ext.appExt) ext.appExt = std::make_shared<TLAppExtension>();
    if (!ext.userExt) ext.userExt = std::make_shared<TLUserExtension>();
    if (!ext.deviceExt) ext.deviceExt = std::make_shared<TLDeviceExtension>();
    if (version) ext.appExt->ver = version;
    if (name) ext.appExt->name = name;
    if (locale) ext.appExt->locale = locale;
    if (user) ext.userExt->localId = user;
    // The device id always comes from this target's own configurator and is assigned even when
    // empty, clearing any earlier value.
    ext.deviceExt->localId = deviceId();
}

}  // namespace fm
