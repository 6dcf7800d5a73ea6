#pragma once
// The Sketch bridge: the compatibility table (shipped and refreshed from the maker's host), finding and talking
// to a running Sketch through a SketchHost, the export scripts, the reader of the export's "data.json", and the
// common artboard size.
//
// Sketch and its scripting connection do not exist on Linux. Everything the bridge asks of Sketch goes through
// the SketchHost interface; the host of this system (LinuxSketchHost) answers "not installed" to every probe.
// The export script's progress notification is posted on the default (in-process) notification centre.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/FMColor.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Value.h"

namespace fm {

inline constexpr const char* kSketchBundleID = "com.bohemiancoding.sketch3";
inline constexpr const char* kSketchCompatibilityInfoKey = "sketchCompatibilityInfoKey";
inline constexpr const char* SketchCompatibilityLoadedNotification =
    "com.fablemark.SketchCompatibilityLoadedNotification";
inline constexpr const char* SketchProgressNotification = "com.tarnwicksoftware.fablemark.import.progressupdate";

// ---- Sketch, through the host ----------------------------------------------------------------------------------
struct SketchApplication {
    std::string bundleIdentifier;
    Value bundleVersion;  // CFBundleVersion (a string when readable)
    Value shortVersion;   // CFBundleShortVersionString
    bool hasBundleURL = true;
};
using SketchApplicationPtr = std::shared_ptr<const SketchApplication>;

// One open Sketch document as the import sheet lists it.
struct SketchDocument {
    std::string displayName;
    std::optional<int64_t> selectedLayerCount;  // the selection's count when Sketch gives it as an array
    bool containsLayers = false;                // else whether the selection holds layers
    size_t artboardCount = 0;
};

class SketchHost {
public:
    virtual ~SketchHost() = default;
    // The running application with the bundle identifier; status 0 running, 2 installed but not running,
    // 1 not installed.
    virtual SketchApplicationPtr appWithIdentifier(const std::string& bundleIdentifier, int* status) = 0;
    // Whether the application's scripting connection answered.
    virtual bool connect(const SketchApplication& application) = 0;
    // The script run inside Sketch under the name; its result when that is a string.
    virtual std::optional<std::string> runPluginScript(const SketchApplication& application, const std::string& script,
                                                       const std::string& name) = 0;
    // The open documents in Sketch's order.
    virtual std::vector<SketchDocument> orderedDocuments(const SketchApplication& application) = 0;
};

// Linux: no Sketch.
class LinuxSketchHost : public SketchHost {
public:
    SketchApplicationPtr appWithIdentifier(const std::string&, int* status) override;
    bool connect(const SketchApplication&) override { return false; }
    std::optional<std::string> runPluginScript(const SketchApplication&, const std::string&,
                                               const std::string&) override {
        return std::nullopt;
    }
    std::vector<SketchDocument> orderedDocuments(const SketchApplication&) override { return {}; }
};

void setSketchHost(std::shared_ptr<SketchHost> host);  // null: the Linux host
std::shared_ptr<SketchHost> sketchHost();

// ---- Compatibility ---------------------------------------------------------------------------------------------
// The root dictionary of a JSON file, or none (logged).
std::optional<Value> JSONDictionaryFromFileAtURL(const std::string& path);
// Downloads the table over https from the maker's host; stores it when its "update_count" is positive.
void updateSketchCompatibility();
void versionCompatibilityInfo(Value* current, Value* newest);
bool isVersionInfoSketchCompatible(const Value& entry, int64_t sketchBuild);
// 1 compatible, 2 incompatible, 3 incompatible but compatible with the newest entry. `link` gets the current entry's
// "sketch_url" when it is an https address.
int compatibilityForVersion(int64_t sketchBuild, std::optional<std::string>* link = nullptr);
int figmaCompatibility();

// ---- Connection ------------------------------------------------------------------------------------------------
SketchApplicationPtr appWithIdentifier(const std::string& bundleIdentifier, int* status);
// Status 0 running and answering, 1 not installed, 2 not running, 3 no connection or unreadable build,
// 4 incompatible, 5 incompatible but an update of this program helps.
SketchApplicationPtr getSketch(int* status);
bool connectToRunningSketch(const SketchApplicationPtr& application, int* status);

// Text with links, for the sheet's information line.
struct AttributedText {
    struct Run {
        std::string text;
        std::string link;  // empty: plain text
    };
    std::vector<Run> runs;
    void append(const std::string& text, const std::string& link = {}) { runs.push_back({text, link}); }
    std::string string() const;
    // Rich text for a label: escaped runs, links as anchors.
    std::string html() const;
};
AttributedText statusForSketchProxyError(int status, const SketchApplicationPtr& application);

// ---- Export ----------------------------------------------------------------------------------------------------
std::optional<std::string> sketch_run_script(const SketchApplicationPtr& application, const std::string& script);
// The script for a Sketch build (CFBundleVersion; not a string: the newest).
std::string sketchScriptNameForVersion(const Value& bundleVersion);
// (path of "data.json" or none, log or error text).
std::pair<std::optional<std::string>, std::string> sketch_export(const SketchApplicationPtr& application,
                                                                 bool onlySelection, int64_t documentIndex,
                                                                 double scale);

// ---- Reading "data.json" ---------------------------------------------------------------------------------------
double CGFloatValueForKey(const Value& dictionary, const char* key, double defaultValue);
// Components times 255, truncated, low 8 bits kept (no clamping); a missing component is 1.
FMColor FMColorFromJSONObject(const Value& color);
// Fills the layer from a node; image paths are taken only inside `exportFolder` (a real path).
FMLayerPtr layerFromJSONObject(const Value& node, const FMLayerPtr& layer, const std::string& exportFolder);

class Importer {
public:
    static FMPrototypePtr prototypeFromJSONAtPath(const std::string& path);
    static FMPrototypePtr prototypeFromJSONDictionary(const Value& dictionary, const std::string& exportFolder);
};

// ---- Artboard sizing -------------------------------------------------------------------------------------------
using CountTable = std::vector<std::pair<int64_t, int64_t>>;  // value -> count, in order of first appearance
void increment(int64_t value, CountTable& table);
int64_t mostFrequent(const CountTable& table);
// Whether `a` goes before `b`: rows top to bottom, left to right within a row.
bool layerOrdering(const FMLayerPtr& a, const FMLayerPtr& b);
void resizeArtboardsToCommonSize(std::vector<FMScreenPtr>& screens);

}  // namespace fm
