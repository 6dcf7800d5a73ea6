#include "importers/FigmaConvert.h"

#include <algorithm>
#include <cmath>

#include "importers/ImportSupport.h"
#include "model/FMScreen.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

const Value& stringOr(const Value& v, const Value& fallback) { return v.isString() ? v : fallback; }

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string typeOf(const Value& node) { return node["type"].isString() ? node["type"].asString() : std::string(); }

// A paint, stroke or effect counts unless its "visible" equals NO.
bool countsAsVisible(const Value& item) {
    const Value& v = item["visible"];
    return !(v.isNumber() && !v.asBool());
}

const Value::Array& arrayOf(const Value& v) {
    static const Value::Array empty;
    return v.isArray() ? v.asArray() : empty;
}

// "background" for frames and groups (exact type), else "fills".
const Value& fillPaintsOf(const Value& node) {
    const std::string type = typeOf(node);
    return node[(type == "FRAME" || type == "GROUP") ? "background" : "fills"];
}

bool differentRadius(const Value& a, const Value& b) {
    double x = safeDoubleValue(a, 0), y = safeDoubleValue(b, 0);
    return !(x == y);  // an unordered comparison counts as different
}

// Two curve commands in a row: "C", any run of digits, points, blanks, line feeds, plus and minus signs, "C".
bool hasSmoothedCorners(const std::string& path) {
    size_t i = path.find('C');
    while (i != std::string::npos) {
        size_t j = i + 1;
        while (j < path.size() && (std::isdigit(static_cast<unsigned char>(path[j])) || path[j] == '.' ||
                                   path[j] == ' ' || path[j] == '\n' || path[j] == '+' || path[j] == '-'))
            ++j;
        if (j < path.size() && path[j] == 'C') return true;
        i = path.find('C', j);
    }
    return false;
}

std::string replaceAll(std::string text, const std::string& what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

std::atomic<uint64_t> forceUnique{0};

}  // namespace

uint64_t nextForceUniqueValue() { return forceUnique.fetch_add(1, std::memory_order_relaxed) + 1; }

// ---- Flatten decision ------------------------------------------------------------------------------------------

// The first of these that holds decides what of the node stays native and why the rest is drawn into a bitmap:
//  1. a kind of node that is always drawn;
//  2. a skew or a mirror;
//  3. a mask among the children;
//  4. a blur, another effect than a drop shadow, or more than one shadow;
//  5. a line, an ellipse that is not a circle, a rectangle of several parts or with smoothed corners;
//  6. corner radii that differ;
//  7. strokes other than one solid stroke inside, of one weight;
//  8. fill paints other than solid fills and images, at most one of each, no solid above an image;
//  9. an image as the topmost fill.
// Otherwise everything stays native.
FlattenDecision rasterizeTypeForLayer(const Value& node) {
    const std::string type = upper(typeOf(node));
    static const std::set<std::string> native{"RECTANGLE", "FRAME",     "GROUP",   "LINE",
                                              "ELLIPSE",   "COMPONENT", "INSTANCE"};
    // 1. Kinds of node that are always drawn.
    if (!native.count(type))
        return {31, format(localized("The original Layer had to be flattened to an image because it is a '%@' layer, "
                                     "Fablemark can import Groups, Frames, Rectangles, Circles, and Components "
                                     "without flattening"),
                           typeOf(node))};
    // 2. Skew or mirror.
    CGAffineTransform t = parseTransform(node["relativeTransform"]);
    if (std::fabs(t.a * t.b + t.c * t.d) > 0.000001 || t.a * t.d - t.b * t.c < 0)
        return {31, localized("Layer is skewed or flipped")};
    // 3. Masks among the children.
    for (const Value& child : arrayOf(node["children"]))
        if (child.isDictionary() && child["isMask"].isNumber() && child["isMask"].asBool())
            return {31, localized("Group contains a mask")};
    // 4. Effects.
    int shadows = 0;
    for (const Value& effect : arrayOf(node["effects"])) {
        if (!effect.isDictionary() || !countsAsVisible(effect)) continue;
        const std::string effectType = effect["type"].isString() ? effect["type"].asString() : std::string();
        if (effectType == "LAYER_BLUR") return {31, localized("Layer has blur effect")};
        if (effectType != "DROP_SHADOW") return {15, format(localized("Layer has a '%@' effect"), effect["type"])};
        double alpha = safeDoubleValue(effect["color"]["a"], 0);
        double radius = safeDoubleValue(effect["radius"], 0);
        double ox = safeDoubleValue(effect["offset"]["x"], 0), oy = safeDoubleValue(effect["offset"]["y"], 0);
        if (alpha > 0 && (radius > 0 || ox > 0 || oy > 0)) ++shadows;
    }
    if (shadows > 1) return {15, localized("Layer has more than one shadow")};
    // 5. Lines, ellipses that are not circles, rectangles of several parts or with smoothed corners.
    const double w = safeDoubleValue(node["size"]["x"], 0), h = safeDoubleValue(node["size"]["y"], 0);
    if (type == "LINE") return {7, localized("lines are always converted to images")};
    if (type == "ELLIPSE" && std::fabs(w - h) >= 1) return {7, localized("Layer is an ellipse")};
    if (type == "RECTANGLE") {
        const Value& geometry = node["fillGeometry"];
        if (geometry.isArray() && geometry.size() > 1) return {7, localized("Layer is not a simple rectangle")};
        if (geometry.isArray() && geometry.size() == 1) {
            const Value& path = geometry[size_t(0)]["path"];
            if (path.isString() && hasSmoothedCorners(path.asString()))
                return {7, localized("Rectangle has smoothed corners")};
        }
    }
    // 6. Corner radii that differ.
    const Value& radii = node["rectangleCornerRadii"];
    if (radii.isArray())
        for (const Value& r : radii.asArray())
            if (differentRadius(r, radii[size_t(0)]))
                return {7, localized("The rectangle's corner radii are not the same for every corner")};
    // 7. Strokes: one solid stroke, inside, of one weight, stays native.
    bool mixed = false;
    const Value& weights = node["individualStrokeWeights"];
    if (weights.isDictionary()) {
        const Value& top = weights["top"];
        mixed = !(top == weights["bottom"] && top == weights["left"] && top == weights["right"]);
    }
    if (safeDoubleValue(node["strokeWeight"], 0) > 0 || mixed) {
        int count = 0;
        for (const Value& stroke : arrayOf(node["strokes"])) {
            if (!stroke.isDictionary() || !countsAsVisible(stroke)) continue;
            if (stroke["type"] != Value("SOLID")) return {7, localized("Stroke type is not 'solid'")};
            ++count;
        }
        if (count >= 2) return {7, localized("Layer has more than one stroke styles")};
        if (count == 1) {
            bool inside = node["strokeAlign"] == Value("INSIDE");
            if (!inside || mixed)
                return {7, inside ? localized("Layer has mixed stroke weights")
                                  : localized("Stroke align type is not 'inside'")};
        }
    }
    // 8. Fill paints: solid fills and images only, no solid above an image, at most one of each.
    int fillCount = 0, imageCount = 0;
    bool previousWasImage = false;
    for (const Value& paint : arrayOf(fillPaintsOf(node))) {
        if (!paint.isDictionary() || !countsAsVisible(paint)) continue;
        const Value& paintType = paint["type"];
        if (paintType == Value("IMAGE")) {
            ++imageCount;
            previousWasImage = true;
            continue;
        }
        if (paintType == Value("SOLID") && !previousWasImage) {
            ++fillCount;
            previousWasImage = false;
            continue;
        }
        return {7, format(localized("Layer has fill type '%@'. Only 'image' or 'solid' can be imported without "
                                    "flattening"),
                          paintType)};
    }
    if (fillCount >= 2) return {7, localized("Layer has more than one fill")};
    if (imageCount >= 2) return {7, localized("Layer has more than one images")};
    // 9. An image as the topmost fill: it is drawn, its shadow and children stay native.
    const Value* topmost = nullptr;
    for (const Value& paint : arrayOf(node["fills"]))
        if (paint.isDictionary() && countsAsVisible(paint)) topmost = &paint;
    if (topmost && (*topmost)["type"] == Value("IMAGE")) return {7, std::nullopt};
    return {0, std::nullopt};
}

// ---- Frames ----------------------------------------------------------------------------------------------------

std::vector<Value> extractFrames(const Value& page, ShiftTable& shifts, CGPoint offset) {
    std::vector<Value> frames;
    for (const Value& child : arrayOf(page["children"])) {
        if (!child.isDictionary()) continue;
        const Value& type = child["type"];
        if (type == Value("FRAME")) {
            shifts[nodeIdentity(child)] = offset;
            frames.push_back(child);
        } else if (type == Value("SECTION")) {
            CGAffineTransform t = parseTransform(child["relativeTransform"]);
            auto inner = extractFrames(child, shifts, CGPointMake(offset.x + t.tx, offset.y + t.ty));
            frames.insert(frames.end(), inner.begin(), inner.end());
        }
    }
    return frames;
}

bool shouldImportFrame(const Value& node, const std::set<std::string>& selectedIDs) {
    if (!node.isDictionary()) return false;
    const std::string id = node["id"].isString() ? node["id"].asString() : std::string();
    if (selectedIDs.count(id)) return true;
    for (const Value& child : arrayOf(node["children"]))
        if (shouldImportFrame(child, selectedIDs)) return true;
    return false;
}

// ---- Render jobs -----------------------------------------------------------------------------------------------

RenderJobPtr RenderJobTable::find(const Value& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

void RenderJobTable::add(const Value& key, const RenderJobPtr& job) {
    if (map_.emplace(key, job).second) order_.push_back(job);
}

Value renderKeyForNode(const Value& node, double worldAngleDegrees) {
    if (node["children"].isArray() && node["children"].size() > 0)
        return Value(
            Value::Dictionary{{"force unique", Value(static_cast<unsigned long long>(nextForceUniqueValue()))}});
    static const char* keys[] = {"blendMode",
                                 "clipsContent",
                                 "backgroundColor",
                                 "characterStyleOverrides",
                                 "characters",
                                 "cornerRadius",
                                 "effects",
                                 "fillGeometry",
                                 "fills",
                                 "rectangleCornerRadii",
                                 "size",
                                 "strokeAlign",
                                 "strokeGeometry",
                                 "strokeWeight",
                                 "strokes",
                                 "style",
                                 "styleOverrideTable",
                                 "styles",
                                 "type"};
    Value::Dictionary key;
    for (const char* k : keys)
        if (const Value* v = node.asDictionary().find(k)) key.set(k, *v);
    key.set("worldAngle", roundHalfAway(worldAngleDegrees));
    return Value(std::move(key));
}

namespace {

Value::Array mutationsFor(const Value& node, int level) {
    const Value id = stringOr(node["id"], Value(""));
    Value::Array mutations;
    auto add = [&](const Value& nodeID, const char* kind, Value value) {
        mutations.push_back(
            Value(Value::Dictionary{{"node_id", nodeID}, {"mutation_type", kind}, {"value", std::move(value)}}));
    };
    if (level == 1)
        for (const Value& fill : arrayOf(node["fills"]))
            if (fill.isDictionary() && fill["type"].isString() && fill["type"] != Value("IMAGE"))
                add(id, "remove_fill_type", fill["type"]);
    if (level == 1 || level == 3) add(id, "set_stroke_weight", 0);
    if (level == 1 || level == 3 || level == 7) {
        bool shadow = false;
        for (const Value& effect : arrayOf(node["effects"]))
            if (effect.isDictionary() && effect["type"] == Value("DROP_SHADOW")) shadow = true;
        if (shadow) add(id, "remove_effect_type", "DROP_SHADOW");
    }
    if (level >= 1 && level <= 15)
        for (const Value& child : arrayOf(node["children"]))
            if (child.isDictionary() && child["id"].isString()) add(child["id"], "set_visible", false);
    if (level != 0 && static_cast<float>(safeDoubleValue(node["opacity"], 1)) < 1) add(id, "set_opacity", 1);
    return mutations;
}

}  // namespace

// ---- Conversion ------------------------------------------------------------------------------------------------

// Each node, in turn:
//  1. nodes left out;
//  2. the layer made for it;
//  3. markers in its name;
//  4. the flatten decision;
//  5. why it is flattened, and its name;
//  6. its size and place;
//  7. import ID, opacity, angle and clipping;
//  8. what stays native, its children included (converted the same way);
//  9. the render job of what is flattened;
// 10. the layer joins its siblings.
std::optional<FMLayerList> parseLayers(RenderJobTable& localJobs, RenderJobTable& remoteJobs, const Value& nodes,
                                       const std::string& fileKey, const std::vector<Value>& ancestors,
                                       const ShiftTable& shifts, double importScale,
                                       const CGAffineTransform& parentTransform) {
    if (!nodes.isArray() || nodes.size() == 0) return std::nullopt;
    const bool top = ancestors.empty();
    FMLayerList layers;
    for (const Value& node : nodes.asArray()) {
        // 1. Nodes left out: hidden ones and slices.
        if (!node.isDictionary()) continue;
        if (node["visible"].isNumber() && !node["visible"].asBool()) continue;
        if (upper(typeOf(node)) == "SLICE") continue;
        // 2. The layer: a screen at the top, a plain layer below.
        FMLayerPtr layer = top ? std::static_pointer_cast<FMLayer>(std::make_shared<FMScreen>())
                               : std::make_shared<FMLayer>();

        // 3. Markers in the name: "fablemarkskip" leaves the node out, "fablemarkflatten" draws it whole.
        std::string name = node["name"].isString() ? node["name"].asString() : std::string("No Name");
        std::string marker;
        for (char c : name)
            if (c != ' ') marker += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (marker.find("fablemarkskip") != std::string::npos) continue;
        FlattenDecision decision;
        if (marker.find("fablemarkflatten") != std::string::npos) {
            decision = {31, localized("Layer name has 'fablemarkflatten' in it")};
            name = replaceAll(replaceAll(name, "fablemark"), "flatten");
        } else {
            // 4. The flatten decision, and groups of many vectors.
            decision = rasterizeTypeForLayer(node);
            const std::string exactType = typeOf(node);
            const Value::Array& children = arrayOf(node["children"]);
            if (decision.level != 31 && !top && (exactType == "GROUP" || exactType == "FRAME") && !children.empty()) {
                size_t vectors = 0;
                bool allVectors = true;
                for (const Value& child : children) {
                    if (!child.isDictionary()) continue;
                    if (child["type"] == Value("VECTOR"))
                        ++vectors;
                    else
                        allVectors = false;
                }
                if (allVectors && vectors > 30) decision = {31, localized("Group contains more than 30 vectors")};
            }
        }
        const int level = decision.level;
        // 5. Why it is flattened, and its name.
        layer->setFlatten_reason(decision.reason);
        layer->setName(name);

        // 6. Size and place (a frame at the top moved by its offset on the page).
        const CGAffineTransform t = parseTransform(node["relativeTransform"]);
        const double w = safeDoubleValue(node["size"]["x"], 0), h = safeDoubleValue(node["size"]["y"], 0);
        CGPoint corner{t.a * w / 2 + t.c * h / 2 + t.tx - w / 2, t.b * w / 2 + t.d * h / 2 + t.ty - h / 2};
        if (top) {
            auto shift = shifts.find(nodeIdentity(node));
            if (shift == shifts.end()) return std::nullopt;
            corner.x += shift->second.x;
            corner.y += shift->second.y;
        }
        layer->setSize(CGSizeMake(w, h));
        layer->positionAnchor(CGPointMake(0, 0), corner, false);

        // 7. Import ID, opacity, angle and clipping.
        const std::string id = node["id"].isString() ? node["id"].asString() : std::string();
        if (!id.empty()) layer->setImportID(fileKey + ";" + id);
        layer->setOpacity(static_cast<float>(safeDoubleValue(node["opacity"], 1)));
        layer->setAngle(std::atan2(t.b, t.d) * 180.0 / M_PI);
        layer->setMasksToBounds(node["clipsContent"].isNumber() && node["clipsContent"].asBool());
        ++stats.layerCount;

        // 8. What stays native: fill, corner radius and border, shadow, children.
        const CGAffineTransform world = CGAffineTransformConcat(t, parentTransform);
        if (level == 0) {
            for (const Value& paint : arrayOf(fillPaintsOf(node))) {
                if (paint.isDictionary() && paint["type"] == Value("SOLID") && countsAsVisible(paint)) {
                    layer->setBackgroundColor(parseFMColor(paint["color"], safeDoubleValue(paint["opacity"], 1)));
                    break;
                }
            }
        }
        if (level <= 3) {
            double radius = 0;
            if (typeOf(node) == "ELLIPSE")
                radius = std::max(w, h) / 2;
            else if (node["rectangleCornerRadii"].isArray())
                radius = safeDoubleValue(node["rectangleCornerRadii"][size_t(0)], 0);
            else
                radius = safeDoubleValue(node["cornerRadius"], 0);
            layer->setRadius(static_cast<float>(radius));
            for (const Value& stroke : arrayOf(node["strokes"])) {
                if (stroke.isDictionary() && stroke["type"] == Value("SOLID") && countsAsVisible(stroke)) {
                    layer->setBorderColor(parseFMColor(stroke["color"], safeDoubleValue(stroke["opacity"], 1)));
                    layer->setBorderWidth(safeDoubleValue(node["strokeWeight"], 0));
                    break;
                }
            }
        }
        if (level <= 7) {
            for (const Value& effect : arrayOf(node["effects"])) {
                if (!effect.isDictionary() || effect["type"] != Value("DROP_SHADOW") || !countsAsVisible(effect))
                    continue;
                double x = safeDoubleValue(effect["offset"]["x"], 0), y = safeDoubleValue(effect["offset"]["y"], 0);
                if (level == 0) {
                    CGAffineTransform inverse = CGAffineTransformInvert(world);
                    double ox = inverse.a * x + inverse.c * y, oy = inverse.b * x + inverse.d * y;
                    x = ox;
                    y = oy;
                }
                layer->setShadowOffset(CGSizeMake(x, y));
                layer->setShadowRadius(safeDoubleValue(effect["radius"], 0));
                layer->setShadowColor(parseFMColor(effect["color"], 1));
                break;
            }
        }
        if (level <= 15) {
            std::vector<Value> inner = ancestors;
            inner.push_back(node);
            if (auto children = parseLayers(localJobs, remoteJobs, node["children"], fileKey, inner, shifts,
                                            importScale, world))
                for (const auto& child : *children) layer->addSublayer(child);
        }

        // 9. The render job of what is flattened, shared by the nodes that draw alike.
        if (level != 0) {
            Value::Dictionary request;
            request.set("node_id", stringOr(node["id"], Value("")));
            if (importScale > 1 && importScale <= 4) request.set("scale", importScale);
            request.set("mutations", Value(mutationsFor(node, level)));
            const double worldAngle = std::atan2(world.b, world.d) * 180.0 / M_PI;
            const Value key = renderKeyForNode(node, worldAngle);
            RenderJobPtr job = localJobs.find(key);
            if (!job) job = remoteJobs.find(key);
            if (!job) {
                job = std::make_shared<RenderJob>();
                job->request = std::move(request);
                const double start = importWallTime();
                job->result = renderLocally(layer, node, importScale);
                stats.localRenderTime += importWallTime() - start;
                (job->result ? localJobs : remoteJobs).add(key, job);
            }
            job->layers.push_back(layer);
        }
        // 10. The layer joins its siblings.
        layers.push_back(layer);
    }
    return layers;
}

}  // namespace fm
