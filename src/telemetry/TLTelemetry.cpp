/*
 * Configures the SDK once from the application, though libraries may configure it more than once,
 * and then starts services on a shared channel group. The static class operations forward to the
 * shared instance. configureWithAppSecret keeps the first app secret and token, builds the channel
 * group and this object's channel unit, and applies the stored enabled switch. startServices
 * orders the services by priority, starts each on the channel group and sends one start-service
 * log. While the SDK is disabled, that log's names wait in startedServiceNames_ until it is
 * enabled again. Settings made before configuration, such as the log URL and the storage size, are
 * held and applied when the group is created.
 */
#include "telemetry/TLTelemetry.h"

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLDelegateForwarder.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLEventCollectorChannelDelegate.h"
#include "telemetry/TLServiceAbstract.h"
#include "telemetry/TLSessionContext.h"
#include "telemetry/TLSingleton.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
constexpr const char* kEnabledKey = "TelemetryIsEnabled";
constexpr const char* kNetworkRequestsAllowedKey = "NetworkRequestsAllowed";
constexpr const char* kInstallIdKey = "InstallId";

// Inserted into the configuration log messages so that a library's call reads "configured from a
// library successfully".
const char* origin(bool fromApplication) { return fromApplication ? "" : "from a library "; }

bool storedSwitch(const char* key) {
    Value v = TLTelemetryUserDefaults::shared().objectForKey(key);
    // Anything but a stored number counts as on, so a switch that was never set is enabled.
    return v.isNumber() ? v.asBool() : true;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // Strips spaces and tabs at both ends: "  Analytics\t" gives "Analytics", and an all-blank
    // piece gives an empty string.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
}  // namespace

// ---- class operations ----

std::shared_ptr<TLTelemetry> TLTelemetry::sharedInstance() { return TLSingleton<TLTelemetry>::slot().get(); }

void TLTelemetry::resetSharedInstance() { TLSingleton<TLTelemetry>::slot().reset(); }

void TLTelemetry::start(const std::optional<std::string>& startString, const std::vector<TLServiceClass>& services) {
    sharedInstance()->start(startString, services, true);
}

void TLTelemetry::startWithServices(const std::vector<TLServiceClass>& services) {
    sharedInstance()->start(std::nullopt, services, true);
}

void TLTelemetry::startFromLibraryWithServices(const std::vector<TLServiceClass>& services) {
    sharedInstance()->start(std::nullopt, services, false);
}

void TLTelemetry::startService(const TLServiceClass& service) {
    if (!service) return;
    auto instance = sharedInstance();
    std::optional<std::string> secret, token;
    {
        // The held secret and token are copied under the lock. The service is then started as if
        // from the application, without holding the lock.
        std::lock_guard<std::recursive_mutex> lock(instance->mutex_);
        secret = instance->appSecret_;
        token = instance->defaultTransmissionTargetToken_;
    }
    instance->startServices({service}, secret, token, true);
}

void TLTelemetry::configureWithAppSecret(const std::optional<std::string>& startString) {
    sharedInstance()->configureWithAppSecret(TLUtility::appSecretFrom(startString),
                                             TLUtility::transmissionTargetTokenFrom(startString), true);
}

void TLTelemetry::configure() { sharedInstance()->configureWithAppSecret(std::nullopt, std::nullopt, true); }

bool TLTelemetry::isConfigured() {
    auto instance = sharedInstance();
    // Both flags are needed: a configuration made only from a library counts as not configured.
    return instance->sdkConfigured_ && instance->configuredFromApplication_;
}

bool TLTelemetry::isRunningInTelemetryTestCloud() {
    const char* value = std::getenv("RUNNING_IN_TELEMETRY_TEST_CLOUD");
    // The variable must be exactly "1". Any other value, or none, means false.
    return value && std::string(value) == "1";
}

void TLTelemetry::setLogUrl(const std::string& logUrl) { sharedInstance()->setLogUrlOfInstance(logUrl); }

std::optional<std::string> TLTelemetry::logUrl() {
    auto instance = sharedInstance();
    std::lock_guard<std::recursive_mutex> lock(instance->mutex_);
    return instance->logUrl_;
}

void TLTelemetry::setEnabled(bool enabled) { sharedInstance()->setEnabledOfInstance(enabled); }

bool TLTelemetry::isEnabled() {
    auto instance = sharedInstance();
    return instance->canBeUsed() && instance->isEnabledOfInstance();
}

void TLTelemetry::setNetworkRequestsAllowed(bool allowed) {
    sharedInstance()->setNetworkRequestsAllowedOfInstance(allowed);
}

bool TLTelemetry::isNetworkRequestsAllowed() { return sharedInstance()->isNetworkRequestsAllowedOfInstance(); }

bool TLTelemetry::isAppDelegateForwarderEnabled() { return TLAppDelegateForwarder::sharedInstance()->isEnabled(); }

UUID TLTelemetry::installId() { return sharedInstance()->installIdOfInstance(); }

unsigned TLTelemetry::logLevel() { return TLLogger::currentLogLevel(); }

void TLTelemetry::setLogLevel(unsigned level) {
    TLLogger::setCurrentLogLevel(level);
    TLDelegateForwarder::flushTraceBuffer();
}

TLLogHandler TLTelemetry::logHandler() { return TLLogger::logHandler(); }

void TLTelemetry::setLogHandler(TLLogHandler handler) { TLLogger::setLogHandler(std::move(handler)); }

void TLTelemetry::setWrapperSdk(std::shared_ptr<TLWrapperSdk> wrapperSdk) {
    TLDeviceTracker::sharedInstance()->setWrapperSdk(std::move(wrapperSdk));
}

std::shared_ptr<TLWrapperSdk> TLTelemetry::wrapperSdk() { return TLDeviceTracker::sharedInstance()->wrapperSdk(); }

void TLTelemetry::setCountryCode(std::optional<std::string> countryCode) {
    TLDeviceTracker::sharedInstance()->setCountryCode(std::move(countryCode));
}

std::optional<std::string> TLTelemetry::countryCode() { return TLDeviceTracker::sharedInstance()->countryCode(); }

std::optional<std::string> TLTelemetry::userId() { return TLUserIdContext::sharedInstance()->userId(); }

void TLTelemetry::setUserId(const std::optional<std::string>& userId) { sharedInstance()->setUserIdOfInstance(userId); }

void TLTelemetry::setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
    sharedInstance()->setMaxStorageSizeOfInstance(sizeInBytes, std::move(completionHandler));
}

bool TLTelemetry::isDebuggerAttached() {
    // Worked out once per process and cached. A process that is attached later is not noticed.
    static const bool attached = [] {
        // The kernel's process status names the tracing process, 0 when there is none.
        auto status = files::readTextFile("/proc/self/status");
        // The search starts at the newline so that only a line beginning with TracerPid matches. A
        // missing file or line counts as no debugger.
        const size_t at = status ? status->find("\nTracerPid:") : std::string::npos;
        if (at == std::string::npos) {
            logLine("[TLCrashes] ERROR: Checking for a running debugger via sysctl() failed.");
            return false;
        }
        // The 11 skips the length of "\nTracerPid:", and strtol reads the number after it. Any
        // nonzero pid means the process is traced.
        return std::strtol(status->c_str() + at + 11, nullptr, 10) != 0;
    }();
    return attached;
}

std::string TLTelemetry::sdkVersion() { return TLUtility::sdkVersion(); }

std::string TLTelemetry::appSecretSetting() {
    Value stored = TLTelemetryUserDefaults::shared().objectForKey(kAppSecretKey);
    // An empty or non-string setting falls back to kDefaultAppSecret.
    return stored.isString() && !stored.asString().empty() ? stored.asString() : std::string(kDefaultAppSecret);
}

// ---- instance ----

TLTelemetry::TLTelemetry() {
    // Settings stored under the old prefixed names are moved to their current keys before anything
    // reads them.
    TLTelemetryUserDefaults::shared().migrateKeys(
        {{"TMTelemetryChannelStartTimer", TLUserDefaultsPrefixKey("TMChannelStartTimer")},
         {"TMTelemetryPastDevices", std::string("pastDevicesKey")},
         {"TMTelemetryInstallId", std::string("TMInstallId")},
         {"TMTelemetryTelemetryIsEnabled", std::string("TMTelemetryIsEnabled")},
         {"TMTelemetryEncryptionKeyMetadata", std::string("TMEncryptionKeyMetadata")},
         {"TMTelemetrySessionIdHistory", std::string("SessionIdHistory")},
         {"TMTelemetryUserIdHistory", std::string("UserIdHistory")}},
        "Telemetry");
    // Maps old stored class names to factories of the current classes, so persisted objects of
    // either name can still be rebuilt.
    TLUtility::addMigrationClasses({
        {"TMDeviceHistoryInfo", tlFactory<TLDeviceHistoryInfo>()},
        {"TMDevice", tlFactory<TLDevice>()},
        {"TMStartServiceLog", tlFactory<TLStartServiceLog>()},
        {"TMSessionHistoryInfo", tlFactory<TLSessionHistoryInfo>()},
        {"TMUserIdHistoryInfo", tlFactory<TLUserIdHistoryInfo>()},
        {"TMLogWithProperties", tlFactory<TLLogWithProperties>()},
        {"TMWrapperSdk", tlFactory<TLWrapperSdk>()},
        {"TMAbstractLog", tlFactory<TLAbstractLog>()},
    });
}

void TLTelemetry::start(const std::optional<std::string>& startString, const std::vector<TLServiceClass>& services,
                        bool fromApplication) {
    const auto secret = TLUtility::appSecretFrom(startString);
    const auto token = TLUtility::transmissionTargetTokenFrom(startString);
    // Services are started only if configuration succeeded. A second start from the application
    // configures nothing and starts nothing.
    if (configureWithAppSecret(secret, token, fromApplication)) startServices(services, secret, token, fromApplication);
}

bool TLTelemetry::configureWithAppSecret(const std::optional<std::string>& appSecret,
                                         const std::optional<std::string>& transmissionTargetToken,
                                         bool fromApplication) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the application is limited to one configuration; libraries may configure before or
    // after it.
    if (fromApplication && configuredFromApplication_) {
        TLLogAssert(kTLLogTag, "Telemetry SDK has already been configured.");
        TLLogAssert(kTLLogTag, "Telemetry SDK configuration %@failed.", origin(fromApplication));
        return false;
    }
    // While no secret is held, each configuration stores the one it is given, which may also be
    // none, and records an empty session. Once a secret is set, later secrets are ignored.
    if (!appSecret_) {
        appSecret_ = appSecret;
        TLSessionContext::sharedInstance()->setSessionId(std::nullopt);
    }
    if (!defaultTransmissionTargetToken_) defaultTransmissionTargetToken_ = transmissionTargetToken;
    // Called only so that the user id context exists before any log is prepared.
    TLUserIdContext::sharedInstance();
    initializeChannelGroup();
    // The enabled switch is read from settings here, so a disabled state persisted by an earlier
    // run takes effect on the new channel group.
    applyPipelineEnabledState(isEnabledOfInstance());
    sdkConfigured_ = true;
    // Once any application call has configured the SDK, this stays true.
    configuredFromApplication_ = configuredFromApplication_ || fromApplication;
    // Only without a level set by the user, and only for app environment 99 as reported by
    // TLUtility.
    if (!TLLogger::isUserDefinedLogLevel() && TLUtility::currentAppEnvironment() == 99) setLogLevel(TLLogLevelWarning);
    TLLogInfo(kTLLogTag, "Telemetry SDK configured %@successfully.", origin(fromApplication));
    return true;
}

void TLTelemetry::initializeChannelGroup() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string installIdText = installIdOfInstance().string();
    if (!eventCollectorChannelDelegate_) {
        eventCollectorChannelDelegate_ = std::make_shared<TLEventCollectorChannelDelegate>(
            TLHttpClient::make(), installIdOfInstance(), appSecret_ ? std::nullopt : logUrl_);
    }
    if (!channelGroup_) {
        auto client = TLDependencyConfiguration::httpClient();
        if (!client) client = TLHttpClient::make();
        std::string baseUrl = logUrl_.value_or("");
        // An empty or unset URL falls back to the stored default setting, and may remain empty.
        if (baseUrl.empty()) {
            Value setting = TLTelemetryUserDefaults::shared().objectForKey(kDefaultLogUrlKey);
            if (setting.isString()) baseUrl = setting.asString();
        }
        channelGroup_ = TLChannelGroupDefault::make(std::move(client), installIdText, baseUrl);
        channelGroup_->addDelegate(eventCollectorChannelDelegate_);
        // A storage size requested before the group existed is applied here with the caller's
        // completion handler.
        if (requestedMaxStorageSizeInBytes_) {
            channelGroup_->setMaxStorageSize(*requestedMaxStorageSizeInBytes_, maxStorageSizeCompletionHandler_);
        }
    }
    // Set on every configuration, so the group follows whatever secret is held now, even if the
    // group was made earlier.
    channelGroup_->setAppSecret(appSecret_);
    if (!channelUnit_) {
        channelUnit_ = channelGroup_->addChannelUnitWithConfiguration(
            TLChannelUnitConfiguration::defaultConfiguration(groupId()));
    }
}

std::vector<TLServiceClass> TLTelemetry::sortServices(const std::vector<TLServiceClass>& services) {
    // With zero or one service there is nothing to order, and no service is instantiated.
    if (services.size() < 2) return services;
    std::vector<std::pair<int, TLServiceClass>> ranked;
    for (const auto& service : services) {
        auto instance = service ? service() : nullptr;
        // A null class, or one that yields no instance, ranks 0.
        ranked.emplace_back(instance ? instance->initializationPriority() : 0, service);
    }
    // Higher priority comes first, and the stable sort keeps equal priorities in the given order.
    // Example: priorities 500, 1000, 500 for A, B, C give B, A, C.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<TLServiceClass> sorted;
    for (auto& entry : ranked) sorted.push_back(std::move(entry.second));
    return sorted;
}

void TLTelemetry::startServices(const std::vector<TLServiceClass>& services,
                                const std::optional<std::string>& appSecret,
                                const std::optional<std::string>& transmissionTargetToken, bool fromApplication) {
    if (!sdkConfigured_) return;
    const auto sorted = sortServices(services);
    std::string classNames;
    for (const auto& service : sorted) {
        auto instance = service ? service() : nullptr;
        classNames += (classNames.empty() ? "" : ", ") + (instance ? instance->className() : std::string("(null)"));
    }
    TLLogVerbose(kTLLogTag, "Start services %@ from %@", classNames, fromApplication ? "an application" : "a library");
    std::vector<std::string> started;
    for (const auto& service : sorted) {
        // A true result covers a fresh start, a reconfiguration, and a library's call on a service
        // that was already started, so all of these are named in the start-service log.
        if (startService(service, appSecret, transmissionTargetToken, fromApplication)) {
            started.push_back(service()->serviceName());
        }
    }
    if (started.empty()) {
        TLLogDebug(kTLLogTag, "No services have been started.");
    } else if (fromApplication) {
        // Only application calls announce their services; library starts stay unannounced.
        sendStartServiceLog(started);
    }
}

bool TLTelemetry::startService(const TLServiceClass& serviceClass, const std::optional<std::string>& appSecret,
                               const std::optional<std::string>& transmissionTargetToken, bool fromApplication) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto service = serviceClass ? serviceClass() : nullptr;
    if (!service) {
        TLLogError(kTLLogTag, "Cannot start service %@. Provided value is nil or invalid.", "(null)");
        return false;
    }
    if (!sdkConfigured_ || (fromApplication && !configuredFromApplication_)) {
        TLLogError(kTLLogTag, "Telemetry has not been configured so it couldn't start the service.");
        return false;
    }
    // An application's repeat start of a service it already started and that is enabled is
    // refused, and is not counted as started.
    if (fromApplication && service->isAvailable() && service->isStartedFromApplication()) return false;
    // An empty secret is treated the same as a missing one.
    if (service->isAppSecretRequired() && (!appSecret || appSecret->empty())) {
        TLLogError(kTLLogTag,
                   "Cannot start service %@. Telemetry was started without app secret, but the service requires it.",
                   service->className());
        return false;
    }
    if (shouldDisable(service->serviceName())) {
        TLLogDebug(kTLLogTag, "Environment variable to disable service has been set; not starting service %@",
                   service->className());
        return false;
    }
    // A service is started once: one started earlier (even while disabled) is only given the new configuration.
    if (!service->isStarted()) {
        services_.push_back(service);
        service->startWithChannelGroup(channelGroup_, appSecret, transmissionTargetToken, fromApplication);
        // A service that is enabled on its own is turned off when the SDK as a whole is disabled.
        // enabledStateUpdating_ is raised for the duration of that call.
        if (TLServiceAbstract::isEnabled(*service) && !isEnabledOfInstance()) {
            enabledStateUpdating_ = true;
            TLServiceAbstract::setEnabled(*service, false);
            enabledStateUpdating_ = false;
        }
    } else if (fromApplication) {
        // A library's call on an already started service changes nothing, but still returns true.
        service->updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
    }
    return true;
}

bool TLTelemetry::shouldDisable(const std::string& serviceName) {
    const char* value = std::getenv("TELEMETRY_DISABLE");
    if (!value) return false;
    const std::string list = value;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string piece = trimmed(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Matching is exact and case-sensitive against each comma-separated piece after trimming.
        // Example: TELEMETRY_DISABLE=" Crashes ,Analytics" disables Analytics, and "All" disables
        // every service.
        if (piece == serviceName || piece == "All") return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

void TLTelemetry::sendStartServiceLog(const std::vector<std::string>& serviceNames) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (isEnabledOfInstance()) {
        auto log = std::make_shared<TLStartServiceLog>();
        log->services = serviceNames;
        // The flag records only whether a default transmission target token was given.
        log->isEventCollectorEnabled = defaultTransmissionTargetToken_.has_value();
        if (channelUnit_) channelUnit_->enqueueItem(log, TLFlagsNormal);
    } else {
        // While the SDK is disabled, names gather here across calls until
        // applyPipelineEnabledState(true) sends them in one log.
        if (!startedServiceNames_) startedServiceNames_.emplace();
        startedServiceNames_->insert(startedServiceNames_->end(), serviceNames.begin(), serviceNames.end());
    }
}

void TLTelemetry::applyPipelineEnabledState(bool enabled) {
    if (!enabled) {
        // Disabling wipes the device, session and user id histories first, outside this object's
        // lock. The session history is cleared without keeping the current record.
        TLDeviceTracker::sharedInstance()->clearDevices();
        TLSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
        TLUserIdContext::sharedInstance()->clearUserIdHistory();
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The second argument also deletes queued data when the group is disabled.
    if (channelGroup_) channelGroup_->setEnabledAndDeleteDataOnDisabled(enabled, true);
    if (enabled && startedServiceNames_) {
        // The buffer is emptied before sending, so if the names are buffered again they go into a
        // fresh list rather than the one being moved.
        auto names = std::move(*startedServiceNames_);
        startedServiceNames_.reset();
        sendStartServiceLog(names);
    }
}

bool TLTelemetry::canBeUsed() const {
    // Refusal is logged on each call, so every class operation made before configuration leaves an
    // error in the log.
    if (sdkConfigured_) return true;
    TLLogError(kTLLogTag,
               "Telemetry SDK hasn't been configured. You need to call [TLTelemetry start:YOUR_APP_SECRET "
               "withServices:LIST_OF_SERVICES] first.");
    return false;
}

void TLTelemetry::setEnabledOfInstance(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!canBeUsed()) return;
    enabledStateUpdating_ = true;
    // The setting is written and the pipeline changed only when the value actually changes. The
    // services are still told either way, so they follow the SDK's switch.
    if (isEnabledOfInstance() != enabled) {
        TLTelemetryUserDefaults::shared().setObject(Value(enabled), kEnabledKey);
        applyPipelineEnabledState(enabled);
    }
    for (const auto& service : services_) TLServiceAbstract::setEnabled(*service, enabled);
    enabledStateUpdating_ = false;
    TLLogInfo(kTLLogTag, "Telemetry SDK %@.", enabled ? "enabled" : "disabled");
}

bool TLTelemetry::isEnabledOfInstance() const { return storedSwitch(kEnabledKey); }

void TLTelemetry::setNetworkRequestsAllowedOfInstance(bool allowed) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    TLLogInfo(kTLLogTag, "Telemetry SDK network requests are %@.", allowed ? "allowed" : "forbidden");
    // The choice is stored even before configuration, but the group is paused or resumed only once
    // it exists.
    TLTelemetryUserDefaults::shared().setObject(Value(allowed), kNetworkRequestsAllowedKey);
    if (!canBeUsed() || !channelGroup_) return;
    // The group passes itself as the identifying object, so this pause and the later resume refer
    // to the same holder.
    const TLIdentifyingObject group = channelGroup_;
    if (allowed)
        channelGroup_->resumeWithIdentifyingObject(group);
    else
        channelGroup_->pauseWithIdentifyingObject(group);
}

bool TLTelemetry::isNetworkRequestsAllowedOfInstance() const { return storedSwitch(kNetworkRequestsAllowedKey); }

void TLTelemetry::setLogUrlOfInstance(const std::string& logUrl) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Kept for initializeChannelGroup when no group exists yet. Afterwards it goes to the channel
    // group if a secret is held, otherwise to the event collector delegate.
    logUrl_ = logUrl;
    if (!channelGroup_) return;
    if (appSecret_) {
        TLLogInfo(kTLLogTag, "The log url of Telemetry endpoint was changed to %@", logUrl);
        channelGroup_->setLogUrl(logUrl);
    } else {
        TLLogInfo(kTLLogTag, "The log url of Event Collector endpoint was changed to %@", logUrl);
        if (eventCollectorChannelDelegate_) eventCollectorChannelDelegate_->setLogUrl(logUrl);
    }
}

void TLTelemetry::setMaxStorageSizeOfInstance(int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
    // A size below the minimum is refused before the one allowed call is counted, so the caller
    // can try again.
    if (sizeInBytes < kMinStorageSizeInBytes) {
        TLLogWarning(kTLLogTag, "Cannot set storage size to %ld bytes, minimum value is %ld bytes",
                     static_cast<long>(sizeInBytes), static_cast<long>(kMinStorageSizeInBytes));
        if (completionHandler) completionHandler(false);
        return;
    }
    bool refused = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Refusals only set a flag here, so the completion handler runs after the lock is
        // released.
        if (setMaxStorageSizeHasBeenCalled_) {
            TLLogWarning(kTLLogTag, "setMaxStorageSize:completionHandler: may only be called once per app launch");
            refused = true;
        } else {
            setMaxStorageSizeHasBeenCalled_ = true;
            if (configuredFromApplication_) {
                TLLogWarning(kTLLogTag, "Unable to set storage size after the application has configured Telemetry");
                refused = true;
            } else {
                requestedMaxStorageSizeInBytes_ = sizeInBytes;
                maxStorageSizeCompletionHandler_ = completionHandler;
                // Without a group, the size is applied when initializeChannelGroup creates one.
                if (channelGroup_) channelGroup_->setMaxStorageSize(sizeInBytes, completionHandler);
            }
        }
    }
    if (refused && completionHandler) completionHandler(false);
}

void TLTelemetry::setUserIdOfInstance(const std::optional<std::string>& userId) {
    std::optional<std::string> secret, token;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!configuredFromApplication_) {
            TLLogError(kTLLogTag, "Telemetry must be configured from application, libraries cannot call setUserId.");
            return;
        }
        secret = appSecret_;
        token = defaultTransmissionTargetToken_;
    }
    if (!secret && !token) {
        TLLogError(kTLLogTag, "Telemetry must be configured with a secret from application to call setUserId.");
        return;
    }
    // Clearing the user id skips validation. A set id must be valid for each target the SDK was
    // configured for: the secret, the token, or both.
    if (userId) {
        if (secret && !TLUserIdContext::isUserIdValidForTelemetry(userId)) return;
        if (token && !TLUserIdContext::isUserIdValidForEventCollector(userId)) return;
    }
    TLUserIdContext::sharedInstance()->setUserId(userId);
}

UUID TLTelemetry::installIdOfInstance() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (installId_) return *installId_;
    Value stored = TLTelemetryUserDefaults::shared().objectForKey(kInstallIdKey);
    // A stored value that is not a string or does not parse is replaced by a new random id, which
    // is saved so later launches reuse it.
    if (stored.isString()) installId_ = UUID::fromString(stored.asString());
    if (!installId_) {
        installId_ = UUID::random();
        TLTelemetryUserDefaults::shared().setObject(Value(installId_->string()), kInstallIdKey);
    }
    return *installId_;
}

std::shared_ptr<TLChannelGroupProtocol> TLTelemetry::channelGroup() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return channelGroup_;
}

std::shared_ptr<TLChannelUnitProtocol> TLTelemetry::channelUnit() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return channelUnit_;
}

std::shared_ptr<TLEventCollectorChannelDelegate> TLTelemetry::eventCollectorChannelDelegate() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return eventCollectorChannelDelegate_;
}

std::vector<std::shared_ptr<TLServiceAbstract>> TLTelemetry::services() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return services_;
}

}  // namespace fm
