/*
 * Stands in for the Sketch app in importer tests. appWithIdentifier hands out an app only for the
 * Sketch bundle id, and connect answers according to a flag. runPluginScript plays out an export:
 * it parses the last exportDirect call in the script, writes a 2x2 PNG and the design text into
 * the named folder, then posts one progress notification. The public fields let a test set the
 * reported build, the connection answer, the exported design and the open documents beforehand,
 * and read back the last script and name afterwards. kDesign has two artboards; its image paths
 * use the $FOLDER placeholder, except two that point outside the export folder.
 */
#pragma once
// A Sketch for the importer tests, behind the SketchHost interface, and a small design for it to export.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "importers/SketchBridge.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/Png.h"

namespace fm::test {

// ---- A fake Sketch -----------------------------------------------------------------------------------------------

// Runs the export: checks the call line at the end of the script, writes "data.json" and an image into the
// export folder, and posts progress as the export script does.
class FakeSketch : public SketchHost {
public:
    // Becomes the app's bundle version. Set it before calling appWithIdentifier, since each new
    // app takes the value at that moment.
    std::string build = "190000";
    // Returned as is by connect; false makes the fake behave as a Sketch that does not answer.
    bool answers = true;
    // Both are recorded on every runPluginScript call, before the script is checked, so refused
    // scripts can still be inspected.
    std::string lastScript, lastName;
    std::string design;  // the "data.json" to write; "$FOLDER" is replaced by the export folder

    SketchApplicationPtr appWithIdentifier(const std::string& id, int* status) override {
        // Only the Sketch bundle id yields an app; any other id sets status 1 and returns null.
        if (id != kSketchBundleID) {
            *status = 1;
            return nullptr;
        }
        *status = 0;
        auto app = std::make_shared<SketchApplication>();
        app->bundleIdentifier = id;
        app->bundleVersion = Value(build);
        // The short version is fixed; only the build varies between tests.
        app->shortVersion = Value("99.1");
        return app;
    }
    bool connect(const SketchApplication&) override { return answers; }
    std::optional<std::string> runPluginScript(const SketchApplication&, const std::string& script,
                                               const std::string& name) override {
        lastScript = script;
        lastName = name;
        const std::string marker = "exportDirect(";
        // rfind picks the last occurrence, so earlier mentions of exportDirect in the script body
        // are passed over.
        size_t at = script.rfind(marker);
        if (at == std::string::npos) return std::nullopt;
        // exportDirect("<folder>", <scale>, <selection>, <index>);
        const std::string argsText = "[" + script.substr(at + marker.size(), script.rfind(')') - at - marker.size()) +
                                     "]";
        // For a script ending in exportDirect("/tmp/e", 2, false, 0); the text becomes ["/tmp/e",
        // 2, false, 0], which parses as a JSON array.
        auto args = parseJSON(std::vector<uint8_t>(argsText.begin(), argsText.end()));
        // Anything other than exactly four arguments with a string folder first counts as a failed
        // run.
        if (!args || !args->isArray() || args->size() != 4 || !(*args)[size_t(0)].isString()) return std::nullopt;
        const std::string folder = (*args)[size_t(0)].asString();
        Bitmap pixels = Bitmap::make(2, 2);
        // The design's image layers can then load a real PNG file from the folder.
        files::writeFile(folder + "/img.png", *encodePNG(pixels), true);
        std::string data = design;
        // Each pass searches from the start and replaces the 7 characters of "$FOLDER", until no
        // placeholder remains.
        for (size_t p; (p = data.find("$FOLDER")) != std::string::npos;) data.replace(p, 7, folder);
        files::writeFile(folder + "/data.json", data, true);
        // A single progress post, one of one, named after the design's first artboard.
        NotificationCenter::defaultCenter().post(SketchProgressNotification, nullptr,
                                                 {{"imported", 1}, {"total", 1}, {"artboardName", "Home"}});
        return std::string("ok");
    }
    std::vector<SketchDocument> orderedDocuments(const SketchApplication&) override { return documents; }
    // One open document by default; a test may replace the list before asking for it.
    std::vector<SketchDocument> documents{{"Design.sketch", 1, true, 2}};
};

inline const char* kDesign = R"({"layers": [
    {"id": "S1", "name": "Home", "x": 0, "y": 0, "w": 375, "h": 667, "opacity": 1, "layers": [
        {"id": "L1", "name": "Header", "x": 0, "y": 0, "w": 375, "h": 80, "opacity": 1, "layers": [
            {"id": "L2", "name": "Title", "x": 10, "y": 10, "w": 100, "h": 20, "opacity": 1}]},
        {"id": "L3", "name": "Photo", "x": 0, "y": 100, "w": 375, "h": 200, "opacity": 1, "image": "$FOLDER/img.png"},
        {"id": "L4", "name": "Outside", "x": 0, "y": 300, "w": 10, "h": 10, "opacity": 1, "image": "/etc/passwd"},
        {"id": "L5", "name": "Escape", "x": 0, "y": 300, "w": 10, "h": 10, "opacity": 1, "image": "../img.png"}]},
    {"id": "S2", "name": "Detail", "x": 500, "y": 0, "w": 375, "h": 667, "opacity": 1, "layers": [
        {"id": "L6", "name": "Back", "x": 10, "y": 10, "w": 40, "h": 40, "opacity": 1}]}]})";

}  // namespace fm::test
