/*
 * Connects the importers to a running Sketch and reads its export. A replaceable host finds and
 * connects to the application; the Linux host always reports it as not installed. A compatibility
 * table decides whether the Sketch build may be used, and a plugin script chosen by build exports
 * the document to data.json in a temporary folder. That JSON becomes FMLayer trees, one FMScreen
 * per top-level entry, and the screens are then ordered and given the most common artboard size.
 * Integer status codes tie the steps together (0 connected, 1 not installed, 2 not open, 3 no
 * connection, 4 and 5 incompatible), and statusForSketchProxyError turns them into user text.
 */
#include "importers/SketchBridge.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "importers/ImportSupport.h"
#include "model/FMImage.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Geometry.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace fm {

// ---- Host ------------------------------------------------------------------------------------------------------

SketchApplicationPtr LinuxSketchHost::appWithIdentifier(const std::string&, int* status) {
    // Status 1 is the "not installed" code that statusForSketchProxyError reports.
    if (status) *status = 1;
    return nullptr;
}

namespace {
std::mutex hostMutex;
// A function-local static, so the slot exists before any caller uses it. Every read and write goes
// through hostMutex.
std::shared_ptr<SketchHost>& hostSlot() {
    static std::shared_ptr<SketchHost> host;
    return host;
}

bool isHTTPS(const std::string& url) {
    auto parsed = URL::parse(url);
    // Passes only an https URL with a non-empty host. A parse failure, another scheme or an empty
    // host all return false.
    return parsed && parsed->scheme() == "https" && !parsed->host().empty();
}

// Joined as text, so a path starting with "/" on an origin without a trailing slash forms a full
// URL.
std::string makerURL(const std::string& path) { return importSetting(ImportSettingKey::MakerWebHost) + path; }

int64_t integerFromString(const Value& v) {
    if (v.isNumber()) return v.asInteger();
    if (!v.isString()) return 0;
    const std::string& s = v.asString();
    char* end = nullptr;
    // The string is read as a decimal prefix, so "1234 beta" gives 1234. On overflow strtoll
    // clamps to LLONG_MAX.
    long long n = std::strtoll(s.c_str(), &end, 10);
    // No digits consumed, as with "abc" or an empty string, gives 0.
    if (end == s.c_str()) return 0;
    return n;
}
}  // namespace

void setSketchHost(std::shared_ptr<SketchHost> host) {
    std::lock_guard<std::mutex> lock(hostMutex);
    hostSlot() = std::move(host);
}

std::shared_ptr<SketchHost> sketchHost() {
    std::lock_guard<std::mutex> lock(hostMutex);
    // The first call with no host set installs the Linux host. Later calls share that host until
    // setSketchHost replaces it.
    if (!hostSlot()) hostSlot() = std::make_shared<LinuxSketchHost>();
    return hostSlot();
}

// ---- Compatibility ---------------------------------------------------------------------------------------------

std::optional<Value> JSONDictionaryFromFileAtURL(const std::string& path) {
    Error readError;
    auto bytes = files::readFile(path, &readError);
    if (!bytes) {
        // Each failure here (an unreadable file, bad JSON, a root that is not an object) is logged
        // and gives none.
        logLine(format("json error: %@", readError.description));
        return std::nullopt;
    }
    auto parsed = parseJSON(*bytes);
    if (!parsed) {
        logLine(format("json error: %@", parsed.error().description));
        return std::nullopt;
    }
    if (!parsed->isDictionary()) {
        logLine(format("json root object is not a dictionary: %@", parsed->isArray() ? "NSArray" : "NSObject"));
        return std::nullopt;
    }
    return *parsed;
}

void updateSketchCompatibility() {
    const std::string url = makerURL("/compatibility.json");
    if (!isHTTPS(url)) {
        logLine("The compatibility table is only fetched over https");
        return;
    }
    URLRequest request;
    request.url = url;
    auto session = URLSession::make(URLSessionConfiguration::ephemeralSessionConfiguration());
    // The fetch is asynchronous, and this function returns before it completes.
    session
        ->dataTask(request,
                   [](std::optional<std::vector<uint8_t>> body, URLResponsePtr response, std::optional<Error> error) {
                       // Any failed or non-200 answer leaves the stored table as it was.
                       if (error || !body || !response || !response->isHTTP || response->statusCode != 200) return;
                       auto parsed = parseJSON(*body);
                       if (!parsed || !parsed->isDictionary()) return;
                       const Value& count = (*parsed)["update_count"];
                       // A table is kept only with a positive numeric update_count, the field
                       // versionCompatibilityInfo compares when choosing between the stored and
                       // shipped tables.
                       if (!(count.isNumber() && count.asInteger() > 0)) return;
                       UserDefaults::standardUserDefaults().setObject(*parsed, kSketchCompatibilityInfoKey);
                       NotificationCenter::defaultCenter().post(SketchCompatibilityLoadedNotification);
                   })
        ->resume();
    // The running task still completes, but the session takes no new tasks, so the local pointer
    // can go out of scope.
    session->finishTasksAndInvalidate();
}

void versionCompatibilityInfo(Value* current, Value* newest) {
    // Both outputs are reset first, so every early return leaves them null.
    if (current) *current = Value();
    if (newest) *newest = Value();
    Value table;
    auto shippedPath = importResourcePath("compatibility", "json");
    auto shipped = shippedPath ? JSONDictionaryFromFileAtURL(*shippedPath) : std::nullopt;
    if (!shipped || !(*shipped)["update_count"].isNumber()) {
        // A packaging fault: the program ships the table.
        logLine("Internal error: the shipped compatibility table is missing or damaged");
        shipped.reset();
    }
    Value stored = UserDefaults::standardUserDefaults().objectForKey(kSketchCompatibilityInfoKey);
    // The downloaded table wins when its update_count is at least the shipped one's, or when the
    // shipped table is unusable. For example, stored 7 against shipped 5 uses the stored table,
    // and stored 4 uses the shipped one.
    if (stored.isDictionary() && stored["update_count"].isNumber() &&
        (!shipped || stored["update_count"].asInteger() >= (*shipped)["update_count"].asInteger()))
        table = stored;
    else if (shipped)
        table = *shipped;
    const Value& versions = table["versions"];
    if (!versions.isArray()) return;
    const int64_t build = importBundleVersion();
    const Value::Array& list = versions.asArray();
    // Walks the rows backwards and takes the last row in array order whose min_fablemark is at
    // most this program's build. With rows 10, 20, 30 and build 25, row 30 is skipped, current
    // becomes row 20 and newest becomes row 30.
    for (size_t i = list.size(); i-- > 0;) {
        const Value& entry = list[i];
        if (!entry.isDictionary() || !entry["min_fablemark"].isNumber()) continue;
        if (entry["min_fablemark"].asInteger() > build) continue;
        if (current) *current = entry;
        // newest stays null when current is itself the last row.
        if (newest && i + 1 < list.size()) *newest = list.back();
        return;
    }
}

bool isVersionInfoSketchCompatible(const Value& entry, int64_t build) {
    if (!entry.isDictionary()) return false;
    // Both bounds are optional and inclusive: a missing max_sketch or min_sketch imposes nothing,
    // and a build equal to a bound passes.
    if (entry["max_sketch"].isNumber() && entry["max_sketch"].asInteger() < build) return false;
    if (entry["min_sketch"].isNumber() && entry["min_sketch"].asInteger() > build) return false;
    const Value& blacklist = entry["sketch_blacklist"];
    if (blacklist.isArray())
        for (const Value& b : blacklist.asArray())
            if (b.isNumber() && b == Value(static_cast<long long>(build))) return false;
    return true;
}

int compatibilityForVersion(int64_t build, std::optional<std::string>* link) {
    Value current, newest;
    versionCompatibilityInfo(&current, &newest);
    if (link) {
        link->reset();
        const Value& url = current["sketch_url"];
        // The link is filled only with an https sketch_url of the current row.
        if (url.isString() && isHTTPS(url.asString())) *link = url.asString();
    }
    // When no row applies to this build, the Sketch version is not blocked (1).
    if (current.isNull()) return 1;
    if (isVersionInfoSketchCompatible(current, build)) return 1;
    // 3 means only the newest row accepts the build, so updating Fablemark would help. 2 means no
    // row accepts it.
    return (!newest.isNull() && isVersionInfoSketchCompatible(newest, build)) ? 3 : 2;
}

int figmaCompatibility() {
    Value current, newest;
    versionCompatibilityInfo(&current, &newest);
    if (current.isNull()) return 1;
    const Value& figma = current["figma"];
    // A missing, non-numeric or non-zero figma field counts as supported. Only an explicit 0 marks
    // Figma import as unavailable for this build.
    if (!figma.isNumber() || figma.asBool()) return 1;
    const Value& newer = newest["figma"];
    // 3 says the newest row supports Figma again; 2 says it does not either.
    return (newer.isNumber() && newer.asBool()) ? 3 : 2;
}

// ---- Connection ------------------------------------------------------------------------------------------------

SketchApplicationPtr appWithIdentifier(const std::string& bundleIdentifier, int* status) {
    int s = 1;
    auto app = sketchHost()->appWithIdentifier(bundleIdentifier, &s);
    // A host that reports success but returns no application is treated as Sketch not open (2).
    if (s == 0 && !app) s = 2;
    if (status) *status = s;
    return s == 0 ? app : nullptr;
}

bool connectToRunningSketch(const SketchApplicationPtr& application, int* status) {
    bool ok = application && sketchHost()->connect(*application);
    if (status) *status = ok ? 0 : 3;
    return ok;
}

SketchApplicationPtr getSketch(int* status) {
    int s = 1;
    SketchApplicationPtr app = appWithIdentifier(kSketchBundleID, &s);
    if (s != 0) {
        int last = 1;
        // The identifiers are appended to a named string: GCC 12 took the same concatenations on a temporary for
        // copies past its end (-Warray-bounds, a false positive of its inlined operator+, GCC bug 105651).
        const std::string bundleID = kSketchBundleID;
        // After a failure under the main identifier, the ".private" variant is tried and then the
        // ".beta" one.
        SketchApplicationPtr other = appWithIdentifier(bundleID + ".private", &last);
        if (last != 0) other = appWithIdentifier(bundleID + ".beta", &last);
        // A variant's status replaces the first code only when that variant was found (0) or is
        // installed but not open (2). A missing variant keeps the original code.
        if (last == 0 || last == 2) s = last;
        if (last == 0) app = other;
    }
    if (s != 0) {
        if (status) *status = s;
        return nullptr;
    }
    // A missing, non-numeric or non-positive build gives status 3, and no application is returned.
    const int64_t build = app->bundleVersion.isString() ? integerFromString(app->bundleVersion) : 0;
    if (build <= 0) {
        if (status) *status = 3;
        return nullptr;
    }
    const int compatibility = compatibilityForVersion(build);
    // An incompatible Sketch is still returned, with status 4 or 5 and no connection attempt.
    // statusForSketchProxyError reads its short version from the returned application.
    if (compatibility == 2 || compatibility == 3) {
        if (status) *status = compatibility == 2 ? 4 : 5;
        return app;
    }
    // connectToRunningSketch overwrites s with 0 or 3.
    connectToRunningSketch(app, &s);
    if (status) *status = s;
    return app;
}

std::string AttributedText::string() const {
    std::string out;
    // Plain text is the runs' text joined together, with links dropped.
    for (const auto& run : runs) out += run.text;
    return out;
}

std::string AttributedText::html() const {
    // The four markup characters become entities and newlines become <br>. Run text and link
    // addresses therefore cannot open a tag or end the href attribute.
    auto escape = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += "<br>"; break;
            default: out += c;
            }
        }
        return out;
    };
    std::string out;
    for (const auto& run : runs)
        out += run.link.empty() ? escape(run.text)
                                : "<a href=\"" + escape(run.link) + "\">" + escape(run.text) + "</a>";
    return out;
}

AttributedText statusForSketchProxyError(int status, const SketchApplicationPtr& application) {
    AttributedText text;
    switch (status) {
    // Status 0 gives empty text.
    case 0: break;
    case 1: text.append(localized("⚠️ Sketch doesn't seem to be installed")); break;
    case 2: text.append(localized("⚠️ Open Sketch to import")); break;
    case 3: text.append(localized("⚠️ Couldn't connect to Sketch\nTry restarting Sketch and Fablemark")); break;
    case 4:
    case 5: {
        std::string sketchVersion;
        // The version is shown only when the application has a bundle URL and a string short
        // version; otherwise the version in the message is empty.
        if (application && application->hasBundleURL && application->shortVersion.isString())
            sketchVersion = application->shortVersion.asString();
        Value own = importBundleInfo("CFBundleShortVersionString");
        text.append(format(localized("⚠️ Sketch %@ is incompatible with Fablemark %@\n"), sketchVersion,
                           own.isString() ? own.asString() : std::string()));
        std::optional<std::string> sketchLink;
        // Build -1 is passed only to get the link; the compatibility result is discarded.
        compatibilityForVersion(-1, &sketchLink);
        if (status == 5) {
            const std::string download = makerURL("/download/Fablemark.zip");
            // The update run carries a link only when the download address built from the host
            // setting is https.
            text.append(localized("Update Fablemark"), isHTTPS(download) ? download : std::string());
            if (sketchLink) {
                text.append(localized(" or "));
                text.append(localized("get compatible Sketch"), *sketchLink);
            }
            text.append(localized(" to import."));
        } else if (sketchLink) {
            text.append(localized("Get compatible Sketch"), *sketchLink);
            text.append(localized(" to import."));
        }
        break;
    }
    // Any code outside 0 to 5 gets the generic message.
    default: text.append(localized("⚠️ Couldn't connect")); break;
    }
    return text;
}

// ---- Export ----------------------------------------------------------------------------------------------------

std::optional<std::string> sketch_run_script(const SketchApplicationPtr& application, const std::string& script) {
    if (!application) return std::nullopt;
    int status = 3;
    // Each script run reconnects first. A failed connection returns none without running the
    // script.
    if (!connectToRunningSketch(application, &status)) return std::nullopt;
    return sketchHost()->runPluginScript(*application, script, "Fablemark Export");
}

std::string sketchScriptNameForVersion(const Value& bundleVersion) {
    if (!bundleVersion.isString()) return "SketchImport102";
    const int64_t build = integerFromString(bundleVersion);
    // Builds above 187773 use SketchImport102, as does a bundle version that is not a string. For
    // example, "180000" selects SketchImport97_173142, and a string with no leading digits reads
    // as 0 and selects SketchImportLegacy.
    if (build > 187773) return "SketchImport102";
    if (build >= 173142) return "SketchImport97_173142";
    if (build >= 66869) return "SketchImport52";
    return "SketchImportLegacy";
}

std::pair<std::optional<std::string>, std::string> sketch_export(const SketchApplicationPtr& application,
                                                                 bool onlySelection, int64_t documentIndex,
                                                                 double scale) {
    if (!application) return {std::nullopt, "couldn't get sketch app instance"};
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string dataPath = files::appendingPathComponent(folder, "data.json");
    // A leftover data.json is removed, so any file at the returned path was written by this run.
    if (files::fileExists(dataPath)) files::removeItem(dataPath);
    const std::string scriptName = sketchScriptNameForVersion(application->bundleVersion);
    auto scriptPath = importResourcePath(scriptName, "js");
    if (!scriptPath) return {std::nullopt, "Fablemark Couldn't find import script"};
    auto script = files::readTextFile(*scriptPath);
    // The script must be valid UTF-8 before the call is appended to it.
    if (!script || !isValidUTF8(*script)) return {std::nullopt, "Couldn't load import script file"};
    // The folder enters the script as a JSON string literal, so no character of it can change the call.
    auto quotedFolder = toJSON(Value(folder));
    if (!quotedFolder) return {std::nullopt, "Couldn't load import script file"};
    *script += format("exportDirect(%@, %f, %d, %i);", *quotedFolder, scale, onlySelection ? 1 : 0,
                      static_cast<int>(documentIndex));
    auto result = sketch_run_script(application, *script);
    // The data path is returned even when the script failed, so the caller must still check that
    // the file exists. The second element is log text naming the script and its output, or
    // "(null)".
    return {dataPath, format("Script: %@\n\n%@", *scriptPath, result ? *result : std::string("(null)"))};
}

// ---- Reading ---------------------------------------------------------------------------------------------------

double CGFloatValueForKey(const Value& dictionary, const char* key, double defaultValue) {
    const Value& v = dictionary[key];
    // A missing or non-number value gives the default. A colour with no "a" key therefore reads as
    // 1.0, which scales to 255.
    return v.isNumber() ? v.asReal() : defaultValue;
}

FMColor FMColorFromJSONObject(const Value& color) {
    auto component = [&](const char* key) -> unsigned {
        double v = CGFloatValueForKey(color, key, 1.0) * 255.0;
        // Non-finite or huge values give 0 rather than an undefined conversion.
        if (!std::isfinite(v) || std::fabs(v) > 1e15) return 0;
        // A 0–1 fraction is scaled and truncated, so 0.5 gives 127. Out-of-range values keep only
        // the low eight bits: 1.2 gives 306, which becomes 50.
        return static_cast<unsigned>(static_cast<int64_t>(v) & 0xFF);
    };
    return makeFMColor(component("r"), component("g"), component("b"), component("a"));
}

namespace {

// The real path of an image named by the export, when it is a regular file inside the export folder.
std::optional<std::string> imageInsideFolder(const std::string& image, const std::string& folder) {
    if (folder.empty() || image.empty()) return std::nullopt;
    // An absolute image name is used as given; a relative one is joined to the folder.
    std::string candidate = image.front() == '/' ? image : files::appendingPathComponent(folder, image);
    // realpath fails for a missing file and resolves symbolic links before the containment test.
    char* resolved = realpath(candidate.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string real = resolved;
    std::free(resolved);
    // The real path must start with the folder plus a slash and have more after it. So the folder
    // "/exp" does not accept "/export2/a.png", nor the folder itself.
    if (real.size() <= folder.size() + 1 || real.compare(0, folder.size(), folder) != 0 || real[folder.size()] != '/')
        return std::nullopt;
    bool isDirectory = true;
    if (!files::fileExists(real, &isDirectory) || isDirectory) return std::nullopt;
    return real;
}

std::string realFolder(const std::string& folder) {
    char* resolved = realpath(folder.c_str(), nullptr);
    // An unresolvable folder gives an empty string, and imageInsideFolder then refuses every
    // image.
    if (!resolved) return {};
    std::string real = resolved;
    std::free(resolved);
    return real;
}

void fillLayer(const Value& node, const FMLayerPtr& layer, const std::string& folder, int depth) {
    layer->setWidth(CGFloatValueForKey(node, "w", 0));
    layer->setHeight(CGFloatValueForKey(node, "h", 0));
    layer->positionAnchor(CGPointMake(0, 0),
                          CGPointMake(CGFloatValueForKey(node, "x", 0), CGFloatValueForKey(node, "y", 0)), false);
    if (node["flatten_reason"].isString()) layer->setFlatten_reason(node["flatten_reason"].asString());
    if (node["image"].isString()) {
        if (auto path = imageInsideFolder(node["image"].asString(), folder))
            layer->setImage(FMImage::imageWithURL(URL::fileURLWithPath(*path)));
        else
            logLine("Sketch import: an image outside the export folder was left out");
    }
    if (node["clipSublayers"].isNumber()) layer->setMasksToBounds(node["clipSublayers"].asBool());
    // A node without a name clears the layer's name to empty.
    layer->setName(node["name"].isString() ? node["name"].asString() : std::string());
    if (node["id"].isString()) layer->setImportID(node["id"].asString());
    // A node without opacity gets 0.
    layer->setOpacity(static_cast<float>(CGFloatValueForKey(node, "opacity", 0)));
    layer->setAngle(CGFloatValueForKey(node, "angle", 0));
    if (node["fillColor"].isDictionary()) layer->setBackgroundColor(FMColorFromJSONObject(node["fillColor"]));
    if (node["hidden"].isNumber()) layer->setHidden(node["hidden"].asBool());
    if (node["locked"].isNumber()) layer->setLocked(node["locked"].asBool());
    const Value& shadow = node["shadow"];
    if (shadow.isDictionary()) {
        layer->setShadowOffset(CGSizeMake(CGFloatValueForKey(shadow, "x", 0), CGFloatValueForKey(shadow, "y", 0)));
        layer->setShadowRadius(CGFloatValueForKey(shadow, "blur", 0));
        if (shadow["color"].isDictionary()) layer->setShadowColor(FMColorFromJSONObject(shadow["color"]));
    }
    layer->setRadius(static_cast<float>(CGFloatValueForKey(node, "radius", 0)));
    const Value& border = node["border"];
    if (border.isDictionary()) {
        if (border["color"].isDictionary()) layer->setBorderColor(FMColorFromJSONObject(border["color"]));
        layer->setBorderWidth(CGFloatValueForKey(border, "width", 0));
    }
    const Value& layers = node["layers"];
    // The layers array is read only when the layer can host sublayers; otherwise it is ignored.
    if (layers.isArray() && layer->canHostSubLayers()) {
        for (const Value& child : layers.asArray()) {
            if (!child.isDictionary()) continue;  // elements that are not objects are left out
            auto sublayer = std::make_shared<FMLayer>();
            fillLayer(child, sublayer, folder, depth + 1);
            layer->addSublayer(sublayer);
        }
    }
}

}  // namespace

FMLayerPtr layerFromJSONObject(const Value& node, const FMLayerPtr& layer, const std::string& exportFolder) {
    // A non-object node or a null layer gives null. Otherwise the given layer is filled in place
    // and returned.
    if (!node.isDictionary() || !layer) return nullptr;
    // The export folder is resolved once here, so every image is compared against the same real
    // path.
    fillLayer(node, layer, realFolder(exportFolder), 0);
    return layer;
}

FMPrototypePtr Importer::prototypeFromJSONAtPath(const std::string& given) {
    std::string path = given;
    // A leading tilde is replaced by the home directory, so "~/x.json" becomes the home path
    // followed by "/x.json".
    if (!path.empty() && path.front() == '~') path = files::homeDirectory() + path.substr(1);
    auto bytes = files::readFile(path);
    // An unreadable file feeds an error into the same check as bad JSON, so both log the same
    // message.
    auto parsed = bytes ? parseJSON(*bytes) : Expected<Value>(Error());
    if (!parsed || !parsed->isDictionary()) {
        logLine("Couldn't convert stream to JSON");
        return nullptr;
    }
    // Image names are resolved against the folder that holds the JSON file.
    return prototypeFromJSONDictionary(*parsed, files::deletingLastPathComponent(path));
}

FMPrototypePtr Importer::prototypeFromJSONDictionary(const Value& dictionary, const std::string& exportFolder) {
    const Value& layers = dictionary["layers"];
    if (!layers.isArray()) return nullptr;
    std::vector<FMScreenPtr> screens;
    for (const Value& node : layers.asArray()) {
        auto screen = std::make_shared<FMScreen>();
        // Entries that are not objects are skipped. A prototype is made only when at least one
        // screen results.
        if (layerFromJSONObject(node, screen, exportFolder)) screens.push_back(screen);
    }
    if (screens.empty()) return nullptr;
    resizeArtboardsToCommonSize(screens);
    auto prototype = std::make_shared<FMPrototype>();
    prototype->setScreens(screens);
    // Each screen gets its back reference to the prototype after the screen list is set.
    for (const auto& screen : screens) screen->setPrototype(prototype);
    return prototype;
}

// ---- Artboard sizing -------------------------------------------------------------------------------------------

void increment(int64_t value, CountTable& table) {
    // A linear table that keeps values in first-seen order, which mostFrequent relies on for ties.
    for (auto& [v, count] : table)
        if (v == value) {
            ++count;
            return;
        }
    table.emplace_back(value, 1);
}

// An empty table gives 0. On a tie, only a strictly larger count replaces the best, so the value
// seen first wins: widths 375, 414, 375, 414 give 375.
int64_t mostFrequent(const CountTable& table) {
    int64_t best = 0, bestCount = 0;
    for (const auto& [v, count] : table)
        if (count > bestCount) {
            best = v;
            bestCount = count;
        }
    return best;
}

bool layerOrdering(const FMLayerPtr& a, const FMLayerPtr& b) {
    const CGRect A = a->extents(), B = b->extents();
    // Two extents are apart when a positive vertical gap separates them. Apart pairs are then
    // compared by vertical centre, others by horizontal centre. For example, A at y 0–100 and B at
    // y 200–300 are apart, so A goes first; two overlapping rows compare by x.
    const bool apart = std::max(CGRectGetMinY(B) - CGRectGetMaxY(A), CGRectGetMinY(A) - CGRectGetMaxY(B)) > 0;
    const double sumA = apart ? CGRectGetMinY(A) + CGRectGetMaxY(A) : CGRectGetMinX(A) + CGRectGetMaxX(A);
    const double sumB = apart ? CGRectGetMinY(B) + CGRectGetMaxY(B) : CGRectGetMinX(B) + CGRectGetMaxX(B);
    // Strictly greater, so equal centres leave the pair in input order.
    return sumB > sumA;
}

namespace {
// A stable merge sort that only asks whether the right element goes before the left one: the ordering is not a
// strict weak order (it compares rows or columns depending on the pair), which std::sort must not be given.
void mergeSortScreens(std::vector<FMScreenPtr>& v, size_t lo, size_t hi, std::vector<FMScreenPtr>& scratch) {
    if (hi - lo < 2) return;
    size_t mid = lo + (hi - lo) / 2;
    mergeSortScreens(v, lo, mid, scratch);
    mergeSortScreens(v, mid, hi, scratch);
    scratch.clear();
    size_t i = lo, j = mid;
    while (i < mid && j < hi) {
        // The right element moves first only when it strictly precedes the left, which keeps equal
        // elements in their input order.
        if (layerOrdering(v[j], v[i]))
            scratch.push_back(v[j++]);
        else
            scratch.push_back(v[i++]);
    }
    while (i < mid) scratch.push_back(v[i++]);
    while (j < hi) scratch.push_back(v[j++]);
    // The merged run replaces the range lo..hi in place; scratch is reused across calls.
    std::copy(scratch.begin(), scratch.end(), v.begin() + static_cast<ptrdiff_t>(lo));
}
}  // namespace

void resizeArtboardsToCommonSize(std::vector<FMScreenPtr>& screens) {
    auto whole = [](double v) -> int64_t {
        // Sizes are rounded half away from zero. A non-finite or huge size counts as 0.
        v = roundHalfAway(v);
        return std::isfinite(v) && std::fabs(v) < 1e15 ? static_cast<int64_t>(v) : 0;
    };
    CountTable widths, heights;
    for (const auto& screen : screens) {
        increment(whole(screen->width()), widths);
        increment(whole(screen->height()), heights);
    }
    const double width = static_cast<double>(mostFrequent(widths));
    const double height = static_cast<double>(mostFrequent(heights));
    std::vector<FMScreenPtr> scratch;
    // Sorting happens before resizing, so the order uses each screen's original extents.
    mergeSortScreens(screens, 0, screens.size(), scratch);
    for (const auto& screen : screens) {
        screen->setBackgroundColor(screen->backgroundColor() | 0xFF000000u);
        // Width and height are chosen independently, so the result may match no single screen:
        // 375×667, 375×812 and 414×812 all become 375×812.
        screen->setSize(CGSizeMake(width, height));
    }
}

}  // namespace fm
