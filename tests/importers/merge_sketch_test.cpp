// The Sketch bridge (compatibility table, script choice, connection status, the "data.json" reader, artboard
// sizing) and the merge of an import into the open document, with undo and redo.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_sketch.h"
#include "importers/ImportMerge.h"
#include "importers/ImportSupport.h"
#include "importers/SketchBridge.h"
#include "importers_support.h"
#include "model/ModelArchive.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Png.h"
#include "support/prototype_compare.h"
#include "support/prototype_fixtures.h"

namespace fm {
namespace {

using test::json;

// ---- Compatibility ---------------------------------------------------------------------------------------------

class SketchCompatibility : public ::testing::Test {
protected:
    // Tests the Sketch bridge and the merge of an import into an open document.
    // SketchCompatibility sets the bundle build to 500 and clears the stored compatibility table
    // around each test, and store writes a test's own table where the lookups read it.
    // SketchExport puts a FakeSketch answering with the shared design behind the bridge. The Merge
    // fixture opens a one-artboard document under an edit controller with its own undo manager,
    // parses designs with the Sketch reader and merges them through updatePrototype, ending each
    // merge with the end-of-turn callbacks. Whole-document archives taken before and after are
    // compared to check undo, redo and re-imports.
    void SetUp() override {
        test::privateRoot();
        setImportBundleInfo({{"CFBundleVersion", "500"}, {"CFBundleShortVersionString", "5.0"}});
        UserDefaults::standardUserDefaults().removeObjectForKey(kSketchCompatibilityInfoKey);
    }
    void TearDown() override {
        UserDefaults::standardUserDefaults().removeObjectForKey(kSketchCompatibilityInfoKey);
        setImportBundleInfo({{"CFBundleVersion", "1"}, {"CFBundleShortVersionString", "1.0"}});
    }
    // Writes under the key SetUp and TearDown clear, so one test's table never reaches another.
    static void store(const std::string& table) {
        UserDefaults::standardUserDefaults().setObject(json(table), kSketchCompatibilityInfoKey);
    }
};

TEST_F(SketchCompatibility, EntriesRangesAndBlacklist) {
    // Both bounds count as inside; of the blacklist only the number 150 excludes its build, while
    // the string "160" leaves build 160 compatible.
    Value entry = json(R"({"min_sketch": 100, "max_sketch": 200, "sketch_blacklist": [150, "160"]})");
    struct Case {
        int64_t build;
        bool compatible;
    } cases[] = {{99, false}, {100, true}, {150, false}, {160, true}, {200, true}, {201, false}};
    for (auto c : cases) EXPECT_EQ(isVersionInfoSketchCompatible(entry, c.build), c.compatible) << c.build;
    // A non-object entry is never compatible; an object without bounds accepts the build tried.
    EXPECT_FALSE(isVersionInfoSketchCompatible(Value("x"), 100));
    EXPECT_TRUE(isVersionInfoSketchCompatible(json("{}"), 100));

    // The shipped table has a lower count than this stored one, and an equal count also wins.
    Value shipped = *JSONDictionaryFromFileAtURL(*importResourcePath("compatibility", "json"));
    // The stored tables are built around the shipped count, so the test holds whatever that count
    // is.
    const int64_t count = shipped["update_count"].asInteger();
    store(R"({"update_count": )" + std::to_string(count) + R"(, "versions": [
        {"min_fablemark": 1, "max_sketch": 100, "figma": false},
        {"min_fablemark": 400, "min_sketch": 200, "max_sketch": 300, "sketch_url": "https://sketch.example/get"},
        {"min_fablemark": "600"},
        {"min_fablemark": 700, "max_sketch": 1000, "figma": true}]})");
    Value current, newest;
    // With the build at 500, the 400 entry becomes current, not the 1 entry, and newest is the 700
    // entry.
    versionCompatibilityInfo(&current, &newest);
    EXPECT_EQ(current["min_fablemark"], Value(400));
    EXPECT_EQ(newest["min_fablemark"], Value(700));
    std::optional<std::string> link;
    // Build 250 lies within the current entry's 200 to 300, giving 1 and that entry's sketch_url.
    EXPECT_EQ(compatibilityForVersion(250, &link), 1);
    EXPECT_EQ(link, "https://sketch.example/get");
    // 900 is past the current maximum 300 but within the newest entry's 1000, giving 3; 1100 is
    // past both, giving 2.
    EXPECT_EQ(compatibilityForVersion(900), 3);
    EXPECT_EQ(compatibilityForVersion(1100), 2);
    EXPECT_EQ(figmaCompatibility(), 1);  // the current entry has no "figma": compatible
    // A lower stored count loses to the shipped table.
    store(R"({"update_count": )" + std::to_string(count - 1) +
          R"(, "versions": [{"min_fablemark": 1, "figma": false}]})");
    versionCompatibilityInfo(&current, &newest);
    EXPECT_NE(current, json(R"({"min_fablemark": 1, "figma": false})"));
    // One above wins, and its entry's "figma": false gives 2.
    store(R"({"update_count": )" + std::to_string(count + 1) +
          R"(, "versions": [{"min_fablemark": 1, "figma": false}]})");
    EXPECT_EQ(figmaCompatibility(), 2);
}

TEST(SketchScripts, ChosenByBuild) {
    // String builds are compared with thresholds: 187774 and up get SketchImport102, 173142 to
    // 187773 SketchImport97_173142, 66869 to 173141 SketchImport52, lower ones SketchImportLegacy;
    // a numeric build, or none, gets SketchImport102.
    struct Case {
        Value version;
        const char* script;
    } cases[] = {{Value("187774"), "SketchImport102"},       {Value("187773"), "SketchImport97_173142"},
                 {Value("173142"), "SketchImport97_173142"}, {Value("173141"), "SketchImport52"},
                 {Value("66869"), "SketchImport52"},         {Value("66868"), "SketchImportLegacy"},
                 {Value(66868), "SketchImport102"},          {Value(), "SketchImport102"}};
    for (const auto& c : cases) EXPECT_EQ(sketchScriptNameForVersion(c.version), c.script) << c.version.description();
    // Every script named above must exist as a resource and define exportDirect, which the export
    // calls.
    for (const char* name : {"SketchImport102", "SketchImport97_173142", "SketchImport52", "SketchImportLegacy"}) {
        auto path = importResourcePath(name, "js");
        ASSERT_TRUE(path) << name;
        EXPECT_NE(files::readTextFile(*path)->find("function exportDirect"), std::string::npos) << name;
    }
    // A name that climbs out with ".." finds no resource.
    EXPECT_FALSE(importResourcePath("../sketch/SketchImport102", "js"));
}

TEST(SketchReader, ColoursAndNodeDefaults) {
    EXPECT_EQ(FMColorFromJSONObject(json(R"({"r": 1.5, "g": 0, "b": 0.5})")), makeFMColor(126, 0, 127, 255));
    // An empty colour object gives opaque white.
    EXPECT_EQ(FMColorFromJSONObject(json("{}")), makeFMColor(255, 255, 255, 255));
    auto layer = layerFromJSONObject(json(R"({"w": 10, "h": 20, "x": 5, "y": 6, "name": "n"})"),
                                     std::make_shared<FMLayer>(), "/nonexistent");
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->opacity(), 0);  // no "opacity": transparent
    // The position is the centre: x 5 plus half of w 10 gives 10, y 6 plus half of h 20 gives 16.
    EXPECT_EQ(layer->position().x, 10);
    EXPECT_EQ(layer->position().y, 16);
    // An empty layers array gives no prototype, and so does a layers value that is not an array.
    EXPECT_FALSE(Importer::prototypeFromJSONDictionary(json(R"({"layers": []})"), ""));
    EXPECT_FALSE(Importer::prototypeFromJSONDictionary(json(R"({"layers": {}})"), ""));
}

TEST(SketchReader, ArtboardsTakeTheCommonSizeInReadingOrder) {
    // Artboards come out in reading order, top row left to right first: A at (0,0), B at (500,0),
    // then C at (0,1000).
    auto p = Importer::prototypeFromJSONDictionary(json(R"({"layers": [
        {"name": "C", "x": 0, "y": 1000, "w": 375, "h": 667, "fillColor": {"r": 1, "g": 0, "b": 0, "a": 0}},
        {"name": "B", "x": 500, "y": 0, "w": 414, "h": 736},
        {"name": "A", "x": 0, "y": 0, "w": 375, "h": 667}]})"),
                                                   "");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->countOfScreens(), 3u);
    std::vector<std::string> names;
    for (const auto& s : p->screens()) {
        names.push_back(*s->name());
        // B's own 414 by 736 is replaced by the 375 by 667 that A and C share.
        EXPECT_EQ(s->size().width, 375);
        EXPECT_EQ(s->size().height, 667);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
    // C's fill had alpha 0 and becomes an opaque background.
    EXPECT_EQ(p->screens()[2]->backgroundColor(), makeFMColor(255, 0, 0, 255));  // made opaque
}

class SketchExport : public ::testing::Test {
protected:
    void SetUp() override {
        test::privateRoot();
        fake = std::make_shared<test::FakeSketch>();
        fake->design = test::kDesign;
        setSketchHost(fake);
    }
    void TearDown() override { setSketchHost(nullptr); }
    std::shared_ptr<test::FakeSketch> fake;
};

TEST_F(SketchExport, StatusesOfTheHost) {
    int status = -1;
    EXPECT_TRUE(getSketch(&status));
    EXPECT_EQ(status, 0);
    // With answers off the status is 3; a non-numeric build ("abc") gives no app and status 3 too.
    fake->answers = false;
    getSketch(&status);
    EXPECT_EQ(status, 3);
    fake->build = "abc";
    EXPECT_FALSE(getSketch(&status));
    EXPECT_EQ(status, 3);
    setSketchHost(nullptr);  // this system's host: no Sketch
    EXPECT_FALSE(getSketch(&status));
    EXPECT_EQ(status, 1);
    // Status 9 has no text of its own and gets the generic one.
    EXPECT_EQ(statusForSketchProxyError(1, nullptr).string(), "⚠️ Sketch doesn't seem to be installed");
    EXPECT_EQ(statusForSketchProxyError(2, nullptr).string(), "⚠️ Open Sketch to import");
    EXPECT_EQ(statusForSketchProxyError(9, nullptr).string(), "⚠️ Couldn't connect");
    EXPECT_EQ(sketch_export(nullptr, false, 0, 1).second, "couldn't get sketch app instance");
}

TEST_F(SketchExport, CallLineDataAndImagesIntoAPrototype) {
    int status = -1;
    auto app = getSketch(&status);
    std::vector<Value::Dictionary> progress;
    auto token = NotificationCenter::defaultCenter().addObserver(
        SketchProgressNotification, nullptr, [&](const Notification& n) { progress.push_back(n.userInfo); });
    // The arguments (true, 3, 2) appear in the script as exportDirect(folder, 2.000000, 1, 3): the
    // scale 2 with six decimals, true as 1, and 3 as is.
    auto [path, log] = sketch_export(app, true, 3, 2);
    NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(path);
    EXPECT_EQ(fake->lastName, "Fablemark Export");
    // The export folder is the directory of the returned data file.
    const std::string folder = files::deletingLastPathComponent(*path);
    EXPECT_NE(fake->lastScript.find("exportDirect(\"" + folder + "\", 2.000000, 1, 3);"), std::string::npos);
    EXPECT_NE(log.find("SketchImport102.js"), std::string::npos);
    ASSERT_EQ(progress.size(), 1u);

    auto prototype = Importer::prototypeFromJSONAtPath(*path);
    ASSERT_TRUE(prototype);
    ASSERT_EQ(prototype->countOfScreens(), 2u);
    auto home = prototype->screens()[0];
    EXPECT_EQ(home->importID(), "S1");
    ASSERT_EQ(home->countOfSublayers(), 4u);
    // An image is loaded only from a file inside the export folder; paths pointing outside it are
    // left without one.
    EXPECT_TRUE(home->sublayers()[1]->image());   // inside the export folder
    EXPECT_FALSE(home->sublayers()[2]->image());  // outside: left out
    EXPECT_FALSE(home->sublayers()[3]->image());
    files::removeItem(folder);
}

// ---- The merge -------------------------------------------------------------------------------------------------

class Merge : public ::testing::Test {
protected:
    void SetUp() override {
        test::privateRoot();
        registerModelArchiveClasses();
        undo = std::make_shared<UndoManager>();
        editor = std::make_shared<FMEditController>();
        editor->setUndoManager(undo);
        open = std::make_shared<FMPrototype>();
        open->addScreen(std::make_shared<FMScreen>("Artboard", CGSize{320, 480}));
        editor->setBasePrototype(open);
        runEndOfTurnCallbacks();
    }
    // Parses the shared design unless a test passes its own JSON, with an empty base folder.
    FMPrototypePtr design(const std::string& text = test::kDesign) {
        return Importer::prototypeFromJSONDictionary(json(text), "");
    }
    // One merge as one event of the main loop.
    void merge(const FMPrototypePtr& update) {
        updatePrototype(*editor, open, update);
        runEndOfTurnCallbacks();
    }
    std::vector<uint8_t> archive() { return testing::archivePrototype(open); }
    // The document's archive equals `expected`; when not, the differences are reported field by field.
    void expectArchive(const std::vector<uint8_t>& expected, const char* what) {
        auto now = archive();
        if (now == expected) return;
        ADD_FAILURE() << what;
        // Both archives are unarchived again so PrototypeComparison can report each differing
        // field, not just that the bytes differ.
        auto a = testing::unarchivePrototype(expected), b = testing::unarchivePrototype(now);
        ASSERT_TRUE(a && b);
        testing::PrototypeComparison().run(*a, *b);
    }
    // Returns the first layer with that name in enumerateLayerTrees' order over all screens; null
    // means none.
    FMLayerPtr find(const std::string& name) {
        FMLayerPtr found;
        auto list = open->screens();
        FMLayerList screens(list.begin(), list.end());
        enumerateLayerTrees(screens, [&](const FMLayerPtr& l, int64_t*) {
            if (l->name() == name && !found) found = l;
        });
        return found;
    }
    // Direct sublayer names in order; a null layer gives an empty list, an unnamed layer an empty
    // string.
    std::vector<std::string> names(const FMLayerPtr& layer) {
        std::vector<std::string> out;
        for (const auto& l : layer ? layer->sublayers() : FMLayerList{}) out.push_back(l->name().value_or(""));
        return out;
    }

    std::shared_ptr<UndoManager> undo;
    FMEditControllerPtr editor;
    FMPrototypePtr open;
};

TEST_F(Merge, IntoAFreshDocumentAndAgain) {
    auto before = archive();
    merge(design());
    ASSERT_EQ(open->countOfScreens(), 2u);  // the empty artboard is gone
    EXPECT_EQ(open->screens()[0]->name(), "Home");
    EXPECT_EQ(open->screens()[1]->name(), "Detail");
    EXPECT_EQ(names(open->screens()[0]), (std::vector<std::string>{"Header", "Photo", "Outside", "Escape"}));
    EXPECT_EQ(open->screens()[0]->size().width, 375);
    auto after = archive();

    // One undo takes the whole merge back, one redo makes it again.
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    expectArchive(before, "undo");
    undo->redo();
    expectArchive(after, "redo");

    // Re-importing the unchanged design changes nothing.
    merge(design());
    expectArchive(after, "an unchanged re-import");
}

TEST_F(Merge, NoScreensChangeNothing) {
    // A document with no screens receives none from the merge, and no undo step is recorded.
    auto empty = std::make_shared<FMPrototype>();
    editor->setBasePrototype(empty);
    updatePrototype(*editor, empty, design());
    EXPECT_EQ(empty->countOfScreens(), 0u);
    EXPECT_FALSE(undo->canUndo());
}

TEST_F(Merge, TheDesignersWorkSurvives) {
    merge(design());
    FMScreenPtr home = open->screens()[0];
    // The designer groups Title in a group of their own, adds a layer inside Header, makes Photo scroll, adds a
    // component instance that carries an import ID of the design.
    auto title = find("Title"), header = find("Header"), photo = find("Photo");
    auto group = testing::makeLayer("My Group", {50, 50}, {200, 100});
    editor->addLayers({group}, home, -1, false);
    editor->addLayers({title}, group, -1, false);
    const CGPoint titleAt = title->position();
    auto mine = testing::makeLayer("Mine", {5, 5}, {5, 5});
    editor->addLayers({mine}, header, -1, false);
    photo->setVerticalBehavior(1);
    auto component = std::make_shared<FMPrototype>();
    component->addScreen(std::make_shared<FMScreen>("Comp", CGSize{10, 10}));
    auto instance = testing::makeLayer("Instance");
    instance->setComponentScreen(component->screens()[0]);
    instance->setImportID(std::string("L8"));
    editor->addLayers({instance}, open->screens()[1], -1, false);
    auto name = testing::makeLayer("Badge");
    editor->addLayers({name}, home, -1, false);
    runEndOfTurnCallbacks();
    // This state, after the designer's edits, is what one undo of the second merge must restore.
    auto before = archive();

    // The new design: Title is renamed and moved, Header is gone, Photo grows, a new "Badge" appears.
    merge(design(R"({"layers": [
        {"id": "S1", "name": "Home", "x": 0, "y": 0, "w": 375, "h": 667, "opacity": 1, "layers": [
            {"id": "L7", "name": "Badge", "x": 0, "y": 0, "w": 30, "h": 30, "opacity": 1},
            {"id": "L2", "name": "Heading", "x": 100, "y": 100, "w": 100, "h": 20, "opacity": 1},
            {"id": "L3", "name": "Photo", "x": 0, "y": 100, "w": 375, "h": 400, "opacity": 1}]},
        {"id": "S2", "name": "Detail", "x": 500, "y": 0, "w": 375, "h": 667, "opacity": 1, "layers": [
            {"id": "L6", "name": "Back", "x": 10, "y": 10, "w": 40, "h": 40, "opacity": 1},
            {"id": "L8", "name": "Added", "x": 10, "y": 10, "w": 40, "h": 40, "opacity": 1}]}]})"));
    // Title stays in the designer's group and place but takes the new style.
    EXPECT_EQ(title->superPicture(), group);
    EXPECT_EQ(title->name(), "Heading");
    // Compared with the position before the merge, so the design's x 100 and y 100 are not
    // applied.
    EXPECT_EQ(title->position().x, titleAt.x);
    EXPECT_EQ(title->position().y, titleAt.y);
    // Header vanished; the designer's layer inside it moved up to the screen.
    EXPECT_FALSE(find("Header"));
    EXPECT_EQ(mine->superPicture(), home);
    // The scroll frame keeps its size.
    EXPECT_EQ(photo->size().height, 200);
    // The new layer's name is made unique within its screen.
    EXPECT_TRUE(find("Badge 2") || find("Badge 1"));
    // The instance is not matched: the design's Back is added beside it.
    EXPECT_EQ(instance->superPicture(), open->screens()[1]);
    EXPECT_TRUE(instance->isComponentInstance());
    // Instance, Back and Added make three; the instance keeps its component link despite sharing
    // L8 with Added.
    EXPECT_EQ(open->screens()[1]->countOfSublayers(), 3u);
    EXPECT_TRUE(find("Added"));

    auto after = archive();
    undo->undo();
    expectArchive(before, "undo");
    undo->redo();
    expectArchive(after, "redo");
}

TEST_F(Merge, IndexDeltaAndOrder) {
    auto layer = [](const char* id) {
        auto l = std::make_shared<FMLayer>();
        l->setImportID(std::string(id));
        return l;
    };
    // C's third layer loses its import id below, so it matches nothing; N reorders the rest and
    // adds "new".
    auto c = std::make_shared<FMLayer>(), n = std::make_shared<FMLayer>();
    for (auto id : {"a", "b", "mine", "c"}) c->addSublayer(layer(id));
    for (auto id : {"c", "a", "new", "b"}) n->addSublayer(layer(id));
    c->sublayers()[2]->setImportID(std::nullopt);
    ImportContainer C{nullptr, c}, N{nullptr, n};
    EXPECT_EQ(index_delta(n->sublayers()[0], C, N), 2u);  // c: 2 matched before it in C, 0 in N
    // The delta is the distance between the two counts: a has 0 matched layers before it in C and
    // 1 (c) in N, giving 1; b has 1 in C and 2 in N, also 1.
    EXPECT_EQ(index_delta(n->sublayers()[1], C, N), 1u);
    // "new" has no match in C, so there is no delta.
    EXPECT_EQ(index_delta(n->sublayers()[2], C, N), uint64_t(kFMNotFound));
    EXPECT_EQ(index_delta(n->sublayers()[3], C, N), 1u);
    // indexMatchingImportID counts every layer, the unmatched one too, so c is at 3; an empty list
    // gives kFMNotFound.
    EXPECT_EQ(indexMatchingImportID(c->sublayers(), std::string("c")), 3);
    EXPECT_EQ(indexMatchingImportID({}, std::string("c")), kFMNotFound);

    // Reordering in the design reorders the document the same way, the designer's own layer kept.
    merge(design(R"({"layers": [{"id": "S", "name": "S", "w": 10, "h": 10, "layers": [
        {"id": "a", "name": "a"}, {"id": "b", "name": "b"}, {"id": "c", "name": "c"}]}]})"));
    auto screen = open->screens()[0];
    // The designer's "mine" goes between b and c, at index 2.
    editor->addLayers({testing::makeLayer("mine")}, screen, 2, false);
    runEndOfTurnCallbacks();
    merge(design(R"({"layers": [{"id": "S", "name": "S", "w": 10, "h": 10, "layers": [
        {"id": "c", "name": "c"}, {"id": "a", "name": "a"}, {"id": "n", "name": "n"}, {"id": "b", "name": "b"}]}]})"));
    // After the reorder "mine" comes first, followed by the design's c, a, n, b with the new n in
    // its place.
    auto order = names(screen);
    EXPECT_EQ(order, (std::vector<std::string>{"mine", "c", "a", "n", "b"}));
}

TEST_F(Merge, ReorderedAddedAndRemovedSiblingsFollowTheDesign) {
    // Builds a one-screen design whose layers have the given ids, each named after its id.
    auto screenOf = [](const std::vector<std::string>& ids) {
        std::string layers;
        for (const auto& id : ids)
            layers += std::string(layers.empty() ? "" : ", ") + R"({"id": ")" + id + R"(", "name": ")" + id + R"("})";
        return R"({"layers": [{"id": "S", "name": "S", "w": 10, "h": 10, "layers": [)" + layers + "]}]}";
    };
    const std::vector<std::string> first{"a", "b", "c", "d", "e", "f", "g", "h"};
    const std::vector<std::vector<std::string>> cases{
        {"h", "g", "f", "e", "d", "c", "b", "a"},                 // reversed
        {"c", "d", "e", "f", "g", "h", "a", "b"},                 // rotated
        {"h", "b", "c", "d", "e", "f", "g", "a"},                 // ends swapped
        {"a", "x", "b", "c", "y", "d", "e", "f", "g", "h", "z"},  // new ones in between
        {"b", "y", "d", "a", "g", "x", "h"},                      // some gone, the rest moved, new ones
    };
    for (const auto& order : cases) {
        // SetUp runs again to replace document, editor and undo manager, so each case starts
        // fresh.
        SetUp();
        merge(design(screenOf(first)));
        merge(design(screenOf(order)));
        // After a second import in a new order, the names follow the second design exactly:
        // reordered, new ids inserted, missing ones removed.
        EXPECT_EQ(names(open->screens()[0]), order);
    }
}

}  // namespace
}  // namespace fm
