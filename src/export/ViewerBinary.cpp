/*
 * Writes a document's prototype into a viewer binary file. exportBinaryV2 opens the file, builds
 * an Export context around a ByteWriter, and runs a Writer inside runJob, so that a thrown failure
 * becomes an export error. Writer::run first collects layers, text layers, instances, components,
 * transitions and links by walking the screen trees, then writes the header and the sections in a
 * fixed order. writeLayers fills layerIndex, which components, text layers, transitions and
 * drivers need later. Strings are gathered by several sections and written once after the
 * transitions. Any Failed or Cancelled outcome stops the remaining steps, and exportBinaryV2 then
 * deletes the file.
 */
#include "export/ViewerBinary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "document/FMDocument.h"
#include "engine/Conversion.h"
#include "export/FontExport.h"
#include "export/ViewerBinaryInternal.h"
#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMKeyframe.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"

#ifndef FABLEMARK_BUILD_NUMBER
// Used when the build configuration supplies no number, so the header always carries some value.
#define FABLEMARK_BUILD_NUMBER 1
#endif

namespace fm {

uint32_t viewerBinaryBuildNumber() { return uint32_t(FABLEMARK_BUILD_NUMBER); }

namespace viewer_binary {

// Loops because write may accept fewer bytes than asked; EINTR retries, and a zero-byte write
// counts as a failure with EIO so the loop cannot spin. Once failed_ is set, later calls write
// nothing, drop the buffered bytes and return false, so the first failure's errno stays in
// failure_.
bool ByteWriter::flush() {
    size_t done = 0;
    while (!failed_ && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            failure_ = n < 0 ? errno : EIO;
        } else {
            done += size_t(n);
        }
    }
    // Counts only the bytes the system accepted, even when the loop stopped on a failure partway
    // through.
    written_ += done;
    buffer_.clear();
    return !failed_;
}

// Flushes the buffered bytes first so they keep their place in the file ahead of these. The
// caller's bytes then go straight to the descriptor without being copied into the buffer, which
// copyFile uses for large media chunks.
bool ByteWriter::writeDirect(const void* data, size_t length) {
    if (!flush()) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            failure_ = n < 0 ? errno : EIO;
            return false;
        }
        done += size_t(n);
    }
    written_ += done;
    return true;
}

// Every export failure shares this general message, error domain and code -2; only the reason
// differs. A later call overwrites an earlier failure. It returns Failed so callers can write
// `return e.fail(...)`.
Outcome Export::fail(const std::string& reason) {
    failure = Error(errors::kFablemarkDomain, -2, localized("The viewer file could not be written."), reason);
    return Outcome::Failed;
}

Outcome Export::writeFailed(int code) { return fail(writeFailureReason(code)); }

namespace {

// Fills slot 0 of the string table, which references use to mean no string.
constexpr const char* kDummy = "dummy";

// The string table: index 0 is the placeholder "dummy" and means "no string"; every other string gets the
// index of its first occurrence (a real "dummy" included).
class StringSet {
public:
    StringSet() { strings_.emplace_back(kDummy); }
    // `string_set_add`: 0 for nil or empty. False when the index would pass the limit.
    bool add(const std::optional<std::string>& s, uint32_t limit, uint16_t* index) {
        *index = 0;
        if (!s || s->empty()) return true;
        // A string already in the table returns its first index without checking the limit, so
        // repeats never fail.
        auto found = index_.find(*s);
        if (found != index_.end()) {
            *index = uint16_t(found->second);
            return true;
        }
        const size_t next = strings_.size();
        // The check comes before the push, so `limit` is the highest index allowed. With a limit
        // of 2, the first two new strings get 1 and 2, and the third is refused because next is 3.
        if (next > limit || next > 0xFFFF) return false;
        strings_.push_back(*s);
        index_.emplace(*s, uint32_t(next));
        *index = uint16_t(next);
        return true;
    }
    const std::vector<std::string>& strings() const { return strings_; }

private:
    std::vector<std::string> strings_;
    // Maps each string's full content to its table index so that duplicates are found.
    std::unordered_map<std::string, uint32_t> index_;
};

// `maxSizeOfLayer`: the largest on-screen size of the layer in points.
std::pair<double, double> maxSizeOfLayer(const FMLayer& layer) {
    // Walks from the layer itself up through its superPicture chain, multiplying the scales. For
    // example, a 100×50 layer at scale 2 under a parent at scale 1.5 gives 300×150. A frozen Scale
    // anywhere in the chain, or a frozen width or height, gives DBL_MAX for that side, so the
    // asset is kept at full pixel size for it.
    double scale = 1;
    for (auto l = layer.self(); l; l = l->superPicture()) {
        if (l->isPropertyFrozen(PropertyId::Scale)) return {DBL_MAX, DBL_MAX};
        scale *= l->scale();
    }
    const double w = layer.isPropertyFrozen(PropertyId::Width) ? DBL_MAX : layer.width() * scale;
    const double h = layer.isPropertyFrozen(PropertyId::Height) ? DBL_MAX : layer.height() * scale;
    return {w, h};
}

// Holds one export's working state: collect fills the lists, writeLayers fills layerIndex, and the
// later sections read both.
struct Writer {
    Writer(Export& e, FMPrototypePtr prototype) : e(e), out(*e.out), prototype(std::move(prototype)) {}
    Export& e;
    ByteWriter& out;
    FMPrototypePtr prototype;

    std::vector<FMLayerPtr> layers, textLayers, instances;
    std::vector<FMEventPtr> transitions;
    std::vector<FMLinkPtr> links;
    std::vector<FMPrototypePtr> components;
    // The value is the 0-based position in components; the file's component numbers are this plus
    // 1.
    std::unordered_map<const FMPrototype*, uint32_t> componentIndex;
    // Filled as each layer record is written, with the layer's position in layers. A lookup
    // therefore succeeds only for layers written earlier.
    std::unordered_map<const FMLayer*, uint32_t> layerIndex;
    // A multimap, because different images may share a hash; each candidate is confirmed by
    // identity or isEqual.
    std::unordered_multimap<uint32_t, uint32_t> assetsByHash;  // content hash -> asset index
    StringSet strings;
    FontNameList fontNames;
    std::vector<fmfont> fonts;
    uint32_t transitionsWritten = 0;

    const ViewerBinaryLimits& limits() const { return e.limits(); }

    // On overflow, stores the Failed outcome in *outcome and returns false; the caller returns
    // that outcome.
    bool addString(const std::optional<std::string>& s, uint16_t* index, Outcome* outcome) {
        if (strings.add(s, limits().maxStringIndex, index)) return true;
        *outcome = e.fail(
            format(localized("The prototype holds more than %u different texts and names."), limits().maxStringIndex));
        return false;
    }

    // Step 3: the layer list, texts, instances, drivers and transitions, components after their first instance.
    Outcome collect() {
        // The prototype's own transitions come first; collect appends each component's transitions
        // when that component is first met.
        transitions = prototype->transitions();
        const auto screens = prototype->screens();
        Outcome outcome = Outcome::Done;
        // The callback can set the directive: Stop ends the walk, and DescendIntoComponent is set
        // only for a component's first instance, so its screens are listed once, right after that
        // instance.
        enumerateLayerTrees(FMLayerList(screens.begin(), screens.end()), [&](const FMLayerPtr& layer,
                                                                             int64_t* directive) {
            layers.push_back(layer);
            if (auto* screen = dynamic_cast<FMScreen*>(layer.get())) {
                const auto own = screen->links();
                links.insert(links.end(), own.begin(), own.end());
            }
            // The text test comes first, so a text layer is never also treated as an instance.
            if (layer->text()) {
                textLayers.push_back(layer);
            } else if (layer->isComponentInstance()) {
                auto component = layer->componentScreen()->prototype();
                if (!component) {
                    logLine(format("Instance \"%@\" shows a screen of no component; written as a plain layer",
                                   layer->name().value_or(std::string())));
                    // The layer stays in layers but not in instances, so it gets no component
                    // record.
                    return;
                }
                instances.push_back(layer);
                // A later instance of a known component is recorded, but the walk does not descend
                // again; that component's screens are already listed.
                if (componentIndex.count(component.get())) return;
                // Checked before adding. With maxComponents 2, the third distinct component fails
                // the export and stops the walk.
                if (components.size() >= limits().maxComponents) {
                    outcome = e.fail(
                        format(localized("The prototype uses more than %u components."), limits().maxComponents));
                    *directive = LayerTreeDirective::Stop;
                    return;
                }
                componentIndex.emplace(component.get(), uint32_t(components.size()));
                components.push_back(component);
                const auto more = component->transitions();
                transitions.insert(transitions.end(), more.begin(), more.end());
                *directive = LayerTreeDirective::DescendIntoComponent;
            }
        });
        // Stays Done unless the component limit was reached.
        return outcome;
    }

    // Step 6: the layer's asset (0 for none, else its 1-based index), with the display-size bookkeeping.
    bool assetOfLayer(const FMLayer& layer, uint16_t* field, Outcome* outcome) {
        *field = 0;
        const auto& image = layer.image();
        // A layer with no image, or with neither a bitmap nor a media URL, gets asset 0.
        if (!image || (!image->hasBitmap() && image->mediaURL().empty())) return true;
        std::optional<uint32_t> found;
        const uint32_t hash = image->contentHash();
        for (auto [it, end] = assetsByHash.equal_range(hash); it != end; ++it)
            if (e.assets[it->second] == image || e.assets[it->second]->isEqual(*image)) {
                found = it->second;
                break;
            }
        auto screen = layer.screen();
        // A layer on a screen of the exported prototype uses its on-screen size. A layer on a
        // component's screen, or one with no screen, uses the image's pixel size, which later
        // keeps the picture at full resolution.
        const auto size = screen && screen->prototype() == prototype
                              ? maxSizeOfLayer(layer)
                              : std::make_pair(image->pixelSize().width, image->pixelSize().height);
        // A new asset is appended with its size. For example, the third distinct image gets index
        // 2, so the field is 3.
        if (!found) {
            if (e.assets.size() >= limits().maxAssets) {
                *outcome = e.fail(
                    format(localized("The prototype uses more than %u pictures and media."), limits().maxAssets));
                return false;
            }
            found = uint32_t(e.assets.size());
            e.assets.push_back(image);
            e.displaySizes.push_back(size);
            assetsByHash.emplace(hash, *found);
        } else {
            // A reused asset keeps, on each side, the largest size any of its layers asks for, so
            // the scaled picture serves its biggest use.
            auto& d = e.displaySizes[*found];
            d.first = std::max(d.first, size.first);
            d.second = std::max(d.second, size.second);
        }
        *field = uint16_t(*found + 1);
        return true;
    }

    // One animation table: a count byte, then the entries that pass `take`, at most the table limit.
    template <class Take, class Entry>
    void animationTable(const FMLayer& layer, Take take, Entry entry) {
        // Writes a zero count byte and patches it at the end, because the filter decides how many
        // entries follow. Entries past the per-table limit are dropped.
        const size_t countAt = out.position();
        out.u8(0);
        uint32_t count = 0;
        for (const auto& [propertyId, info] : layer.animationInfo()) {
            if (count >= limits().maxAnimationsPerTable) break;
            if (!info) continue;
            const uint8_t index = propertyIndexForFMProperty(propertyId);
            // An entry without a curve counts as NoAnimation. It then passes the ease filter and
            // is written with zero duration and zero control points.
            const int64_t type = info->curve() ? info->curve()->type() : AnimationType::NoAnimation;
            // Properties with no runtime index, or not animated at runtime, are left out and do
            // not count toward the limit.
            if (!is_animated_property(index) || !take(propertyId, type)) continue;
            out.u8(index);
            entry(*info, type);
            ++count;
        }
        out.patchU8(countAt, uint8_t(count));
    }

    Outcome writeLayers() {
        out.u32(uint32_t(layers.size()));
        const double total = double(layers.size());
        Outcome outcome = Outcome::Done;
        for (size_t i = 0; i < layers.size(); ++i) {
            e.report(localized("Exporting layers"), double(i) / total);
            const FMLayer& layer = *layers[i];
            // The layer's own index is also the parent value written for a root layer.
            const uint32_t own = uint32_t(i);
            // The layer's centre in its parent (the file has no anchor point; the centre is what the runtime
            // places and turns a layer by).
            const CGPoint centre = layer.convertNormalizedPositionToParent({0.5, 0.5});
            out.f32(float(centre.x));
            out.f32(float(centre.y));
            const CGSize size = layer.size();
            out.f32(float(size.width));
            out.f32(float(size.height));
            out.f32(float(layer.contentOffset().x));
            out.f32(float(layer.contentOffset().y));
            out.f32(float(layer.angle()));
            out.f32(float(layer.scale()));
            out.f32(layer.radius());
            out.color(layer.backgroundColor());
            out.f32(layer.opacity());
            out.f32(float(layer.borderWidth()));
            out.color(layer.borderColor());
            // A shadow colour below 0x01000000, that is with a zero top byte, writes a shadow
            // radius of 0.
            out.f32(layer.shadowColor() < 0x01000000u ? 0.0f : float(layer.shadowRadius()));
            out.f32(float(layer.shadowOffset().width));
            out.f32(float(layer.shadowOffset().height));
            out.color(layer.shadowColor());
            // The file's behaviours are the runtime's abilities.
            out.u32(ability_for_behavior(layer.horizontalBehavior()));
            out.u32(ability_for_behavior(layer.verticalBehavior()));
            // A root layer with no superPicture names itself as its parent.
            uint32_t parent = own;
            if (auto super = layer.superPicture()) {
                auto found = layerIndex.find(super.get());
                // layerIndex holds only layers already written, so a parent must come before its
                // children in layers, or the export fails.
                if (found == layerIndex.end())
                    return e.fail(format(localized("The parent of the layer “%@” is not part of the prototype."),
                                         layer.name().value_or(std::string())));
                parent = found->second;
            }
            out.u32(parent);
            uint8_t flags = 0;
            if (layer.masksToBounds()) flags |= VIEWER_LAYER_MASKS_TO_BOUNDS;
            // These flags are set for the negation of each model property: touchable when unused
            // touches are not forwarded, playing when not paused, looping when not play-once.
            if (!layer.forwardUnusedTouches()) flags |= VIEWER_LAYER_TOUCHABLE;
            if (!layer.mediaPaused()) flags |= VIEWER_LAYER_MEDIA_PLAYING;
            if (!layer.playOnce()) flags |= VIEWER_LAYER_MEDIA_LOOPS;
            out.u8(flags);
            uint16_t asset = 0, name = 0;
            if (!assetOfLayer(layer, &asset, &outcome)) return outcome;
            out.u16(asset);
            if (!addString(layer.name(), &name, &outcome)) return outcome;
            out.u16(name);
            out.f32(float(layer.mediaTime()));
            out.f32(layer.mediaVolume());
            // Registered only after the asset and name steps succeed; an earlier return fails the
            // whole export anyway.
            layerIndex.emplace(&layer, own);
            out.u32(frozen_property_bitmask(layer));
            // The ease table holds every non-spring entry, with a delay, a duration and two Bézier
            // control points.
            animationTable(
                layer, [](int64_t, int64_t type) { return type != AnimationType::Spring; },
                [&](const FMAnimationInfo& info, int64_t type) {
                    out.f32(float(info.delay()));
                    out.f32(type == AnimationType::NoAnimation ? 0.0f : float(info.duration()));
                    const auto& curve = info.curve();
                    out.f32(curve ? curve->c1x() : 0.0f);
                    out.f32(curve ? curve->c1y() : 0.0f);
                    out.f32(curve ? curve->c2x() : 0.0f);
                    out.f32(curve ? curve->c2y() : 0.0f);
                });
            if (e.cancelledAt(ExportCheckpoint::AfterLayerEaseTable)) return Outcome::Cancelled;
            // The spring table leaves out colour properties, so a colour spring appears in neither
            // table.
            animationTable(
                layer, [](int64_t id, int64_t type) { return type == AnimationType::Spring && !isColorProperty(id); },
                [&](const FMAnimationInfo& info, int64_t) {
                    out.f32(float(info.delay()));
                    out.f32(float(info.springConstant()));
                    out.f32(float(info.springFriction()));
                });
            // Flushes once the buffer has grown large, so a big document does not hold the whole
            // section in memory.
            if (!out.flushIfLarge()) return writeFailure();
        }
        return Outcome::Done;
    }

    Outcome writeComponents() {
        // Writes one record per instance: the instance's layer index and the index of the
        // component screen it shows.
        out.u32(uint32_t(instances.size()));
        // Lists each component screen once, in first-seen order, with the 1-based number of its
        // component.
        std::vector<std::pair<uint32_t, uint16_t>> map;  // screen index -> component number, in order of entry
        std::unordered_map<uint32_t, size_t> mapped;
        for (const auto& instance : instances) {
            auto screen = instance->componentScreen();
            auto screenAt = screen ? layerIndex.find(screen.get()) : layerIndex.end();
            if (screenAt == layerIndex.end())
                return e.fail(format(localized("The component shown by the layer “%@” is not part of the prototype."),
                                     instance->name().value_or(std::string())));
            // Cannot miss: every instance is also in layers, and writeLayers has registered it.
            out.u32(layerIndex.at(instance.get()));
            out.u32(screenAt->second);
            const auto component = screen->prototype();
            // The first component met is number 1; 0 stays free.
            const uint16_t number = uint16_t(componentIndex.at(component.get()) + 1);
            for (const auto& s : component->screens()) {
                auto at = layerIndex.find(s.get());
                if (at == layerIndex.end())
                    return e.fail(format(localized("A screen of a component is not part of the prototype.")));
                // mapped dedupes screens: a screen already listed keeps its first entry and
                // number.
                if (mapped.emplace(at->second, map.size()).second) map.emplace_back(at->second, number);
            }
        }
        out.u32(uint32_t(map.size()));
        for (const auto& [screen, number] : map) {
            out.u32(screen);
            out.u16(number);
        }
        return Outcome::Done;
    }

    // Steps 8 and 9: the fonts of the text layers (and their fallbacks), then the text layers. A text is written as
    // far as the preview lays it out and draws it (laidOutPart), and the fonts carry the glyphs of that part: the page
    // draws what the preview draws, each character with its glyph.
    Outcome writeTextLayers() {
        std::vector<std::string> texts;
        std::unordered_map<std::string, size_t> textIndex;
        // The font-name index for each text layer, kept for the text-layer records written below.
        std::vector<uint32_t> fontOf(textLayers.size());
        for (size_t i = 0; i < textLayers.size(); ++i) {
            const FMLayer& layer = *textLayers[i];
            const auto font = TextFont::forTextLayer(layer.fontFamily().value_or(std::string()), layer.fontSize());
            // Uses the PostScript name when the font has one, and the family name otherwise.
            const std::string& name = font->postScriptName().empty() ? font->familyName() : font->postScriptName();
            const size_t index = fontNames.add(name);
            // With the default 65534, the font at index 65535 is refused; the message names the
            // count, one more than the highest index.
            if (index > limits().maxFontIndex)
                return e.fail(format(localized("The prototype needs more than %u fonts."), limits().maxFontIndex + 1));
            fontOf[i] = uint32_t(index);
            const std::string text(laidOutPart(*layer.text()));
            // Each distinct laid-out text is kept once; the list goes to createFont so the fonts
            // carry glyphs for these texts.
            if (textIndex.emplace(text, texts.size()).second) texts.push_back(text);
        }
        // listed counts the fonts named by text layers. The loop re-reads the size, so names
        // appended while fonts are created are also built, but receive no list to extend.
        const size_t listed = fontNames.size();
        for (size_t k = 0; k < fontNames.size(); ++k) {
            e.report(localized("Preparing fonts"), double(k) / double(fontNames.size()));
            fonts.emplace_back();
            Error error;
            if (!createFont(&fonts.back(), fontNames[k], texts, k < listed ? &fontNames : nullptr, limits(), &error)) {
                e.failure = error;
                return Outcome::Failed;
            }
        }
        out.u32(uint32_t(textLayers.size()));
        Outcome outcome = Outcome::Done;
        for (size_t i = 0; i < textLayers.size(); ++i) {
            const FMLayer& layer = *textLayers[i];
            out.u32(layerIndex.at(&layer));
            out.f32(float(layer.fontSize()));
            // An alignment outside 0..3 is written as 0.
            out.u8(layer.textAlignment() >= 0 && layer.textAlignment() < 4 ? uint8_t(layer.textAlignment()) : 0);
            uint16_t text = 0;
            // The string table gets the line-break-normalised text, while the fonts were built
            // from the text before normalisation.
            if (!addString(normalizeLineBreaks(laidOutPart(*layer.text())), &text, &outcome)) return outcome;
            out.u16(text);
            // Fits 16 bits because of the maxFontIndex check above.
            out.u16(uint16_t(fontOf[i]));
        }
        return Outcome::Done;
    }

    Outcome writeFonts() {
        out.u32(uint32_t(fonts.size()));
        for (size_t i = 0; i < fonts.size(); ++i) {
            e.report(localized("Exporting fonts"), double(i) / double(fonts.size()));
            // Each font's record is written by the font export code; the buffer flushes between
            // large records.
            writeFontRecord(out, fonts[i]);
            if (!out.flushIfLarge()) return writeFailure();
        }
        return Outcome::Done;
    }

    // The layer's index, or none for a missing layer; `outside` is set for a layer that is not exported.
    std::optional<uint32_t> indexOf(const FMLayerPtr& layer, bool* outside) const {
        if (!layer) return std::nullopt;
        auto found = layerIndex.find(layer.get());
        if (found == layerIndex.end()) {
            *outside = true;
            return std::nullopt;
        }
        return found->second;
    }

    Outcome writeTransitions() {
        // Flushes before reserving the count, which is patched at the end of the loop once skipped
        // events are known.
        if (!out.flush()) return writeFailure();
        const size_t countAt = out.position();
        out.u32(0);
        Outcome outcome = Outcome::Done;
        // The total includes events that get skipped, so the reported fraction, based on written
        // records, may stay below 1.
        const double total = double(transitions.size());
        for (const auto& event : transitions) {
            e.report(localized("Exporting transitions"), double(transitionsWritten) / total);
            if (!event) continue;
            const int64_t type = event->type();
            const auto source = event->source();
            const auto destination = event->destination();
            // A mapped type of 0 means the runtime has no such transition; the event is skipped.
            const uint8_t transitionType = eventMapping(type);
            if (transitionType == 0) {  // a type without a row
                std::printf("skipping 1\n");
                continue;
            }
            // An event needs at least one end; with no destination it needs a sent message, and
            // with no source a trigger message. Each skip prints a tag to stdout.
            if (!source && !destination) {
                std::printf("skipping 4\n");
                continue;
            }
            if (!destination && !event->sentMessage()) {
                std::printf("skipping 2\n");
                continue;
            }
            if (!source && !event->triggerMessage()) {
                std::printf("skipping 5\n");
                continue;
            }
            bool outside = false;
            const auto sourceIndex = indexOf(source, &outside);
            const auto destinationIndex = indexOf(destination, &outside);
            if (outside) {  // would point at whatever layer has index 0
                logLine(
                    format("Event %@ leads from or to a layer outside the prototype; left out", event->description()));
                continue;
            }
            uint16_t trigger = 0, sent = 0;
            // Both strings are added before any byte of the record is written, so a string-limit
            // failure leaves no partial record.
            if (!addString(event->triggerMessage(), &trigger, &outcome) ||
                !addString(event->sentMessage(), &sent, &outcome))
                return outcome;
            out.u8(transitionType);
            // A missing end is written as index 0.
            out.u32(sourceIndex.value_or(0));
            out.u32(destinationIndex.value_or(0));
            out.u16(trigger);
            out.u16(sent);
            ++transitionsWritten;
        }
        // Pushes the skip tags printed above to stdout before the section ends.
        std::fflush(stdout);
        out.patchU32(countAt, transitionsWritten);
        if (!out.flush()) return writeFailure();
        return e.cancelledAt(ExportCheckpoint::AfterTransitions) ? Outcome::Cancelled : Outcome::Done;
    }

    // Runs after the transitions, so every string that layers, text layers and transitions added
    // is already in the table.
    Outcome writeStrings() {
        out.u32(uint32_t(strings.strings().size()));
        for (const std::string& s : strings.strings()) {
            // `write_string`: the UTF-8 C string, up to the first NUL.
            const size_t length = std::min<size_t>(strnlen(s.data(), s.size()), 0xFFFFFFFFu);
            out.u32(uint32_t(length));
            out.bytes(s.data(), length);
            if (!out.flushIfLarge()) return writeFailure();
        }
        if (!out.flush()) return writeFailure();
        return e.cancelledAt(ExportCheckpoint::AfterStrings) ? Outcome::Cancelled : Outcome::Done;
    }

    // The count is patched afterward, because links can be skipped.
    Outcome writeDrivers() {
        const size_t countAt = out.position();
        out.u32(0);
        uint32_t written = 0;
        const double total = double(links.size());
        for (size_t i = 0; i < links.size(); ++i) {
            e.report(localized("Exporting drivers"), double(i) / total);
            const auto& link = links[i];
            if (!link) continue;
            bool outside = false;
            const auto input = indexOf(link->inputLayer(), &outside);
            const auto output = indexOf(link->outputLayer(), &outside);
            const uint8_t inputProperty = propertyIndexForFMProperty(link->inputProperty());
            const uint8_t outputProperty = propertyIndexForFMProperty(link->outputProperty());
            const auto keyframes = link->keyframes();
            // A link is skipped when either layer is missing or outside the export, when either
            // property has no runtime index (255), or when it has no keyframes.
            if (!input || !output || inputProperty == 255 || outputProperty == 255 || keyframes.empty()) continue;
            out.u32(*input);
            out.u8(inputProperty);
            out.u32(*output);
            out.u8(outputProperty);
            out.u32(uint32_t(keyframes.size()));
            // Whether values are colours depends on the output property alone; the input is always
            // a float.
            const bool color = isColorProperty(link->outputProperty());
            for (const auto& keyframe : keyframes) {
                // A null keyframe writes 0 for both its input and its output.
                out.f32(keyframe ? float(keyframe->input()) : 0.0f);
                const double value = keyframe ? keyframe->output() : 0.0;
                if (color) {
                    // The low 32 bits of the double hold the colour with its bytes reversed: most significant first.
                    uint64_t bits;
                    // For example, low bits 0xAABBCCDD are written as the bytes AA BB CC DD.
                    std::memcpy(&bits, &value, 8);
                    const uint32_t packed = uint32_t(bits);
                    out.u8(uint8_t(packed >> 24));
                    out.u8(uint8_t(packed >> 16));
                    out.u8(uint8_t(packed >> 8));
                    out.u8(uint8_t(packed));
                } else {
                    out.f32(float(value));
                }
            }
            ++written;
        }
        out.patchU32(countAt, written);
        if (!out.flush()) return writeFailure();
        return e.cancelledAt(ExportCheckpoint::AfterDrivers) ? Outcome::Cancelled : Outcome::Done;
    }

    Outcome writeFailure() { return e.writeFailed(out.failure()); }

    Outcome run() {
        // Collecting comes before the header, so a component-limit failure writes no bytes.
        Outcome outcome = collect();
        if (outcome != Outcome::Done) return outcome;
        // Header.
        out.bytes(kViewerBinaryMagic, sizeof kViewerBinaryMagic);
        out.u32(kViewerBinaryFormatVersion);
        out.u32(viewerBinaryBuildNumber());
        for (auto step :
             {&Writer::writeLayers, &Writer::writeComponents, &Writer::writeTextLayers, &Writer::writeFonts}) {
            outcome = (this->*step)();
            if (outcome != Outcome::Done) return outcome;
        }
        // Write errors in the earlier sections show up before the asset section starts its media
        // work.
        if (!out.flush()) return writeFailure();
        outcome = writeAssets(e);
        if (outcome != Outcome::Done) return outcome;
        for (auto step : {&Writer::writeTransitions, &Writer::writeStrings, &Writer::writeDrivers}) {
            outcome = (this->*step)();
            if (outcome != Outcome::Done) return outcome;
        }
        logLine(format("Wrote layers %lu", layers.size()));
        logLine(format("Wrote transitions: %u", transitionsWritten));
        logLine(format("Wrote assets: %lu", e.assets.size()));
        logLine(format("Wrote fonts: %lu", fonts.size()));
        return Outcome::Done;
    }
};

}  // namespace
}  // namespace viewer_binary

// EFBIG gets its own sentence, 0 a generic one, and any other code the system message followed by
// a full stop.
std::string writeFailureReason(int code) {
    if (code == EFBIG) return localized("The file is larger than this process's file-size limit (ulimit -f).");
    if (code == 0) return localized("The file could not be written.");
    return std::string(std::strerror(code)) + ".";
}

bool exportBinaryV2(FMDocument& document, const std::string& path, const std::atomic<bool>* cancel,
                    const ExportProgress& progress, Error* error, const ViewerBinaryOptions& options) {
    using namespace viewer_binary;
    ::unlink(path.c_str());
    // Mode 0644, reduced by the umask, applies to the newly created file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = errors::posix(errno, path);
        return false;
    }
    ByteWriter out(fd);
    Export e;
    e.out = &out;
    e.cancel = cancel;
    e.progress = &progress;
    e.options = &options;
    Outcome outcome = Outcome::Done;
    // Without a prototype, the export fails without writing anything.
    if (auto prototype = document.prototype()) {
        // Memory that cannot be had (a picture's decode among it) fails the export with that reason, as its other
        // failures do: the file is removed, no part of it is left to pass for the whole.
        if (const auto failure = runJob("writing a viewer file", [&] {
                Writer writer(e, prototype);
                outcome = writer.run();
            }))
            outcome = e.fail(failure->reason(localized("export it")));
    } else {
        outcome = e.fail(localized("The document has no prototype."));
    }
    // The final flush runs only after success, so an earlier failure's reason is not replaced.
    if (outcome == Outcome::Done && !out.flush()) outcome = e.writeFailed(out.failure());
    // The descriptor is always closed; a close error is reported only when nothing failed before
    // it.
    if (::close(fd) != 0 && outcome == Outcome::Done) outcome = e.writeFailed(errno);
    if (outcome == Outcome::Done) return true;
    ::unlink(path.c_str());
    if (error) {
        // A cancellation reports the Cocoa domain error 3072, not the export's own failure.
        if (outcome == Outcome::Cancelled)
            *error = Error(errors::kCocoaDomain, 3072, localized("The export was cancelled."));
        else
            *error = e.failure;
    }
    if (outcome == Outcome::Failed) logLine("Viewer binary export failed: " + e.failure.message());
    return false;
}

}  // namespace fm
