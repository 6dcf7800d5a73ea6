/*
 * Downloads a Figma document's nodes from the Figma web API, turns the chosen frames into screens
 * of a new prototype, and fetches bitmaps for the layers that conversion flattened. importFigmaDoc
 * fetches the nodes and hands the parsed JSON to parseFigmaJSON. parseFigmaJSON converts the
 * frames with parseLayers, which sorts render jobs into ones drawn locally and ones left for the
 * image service. The remote jobs are sent in size-limited batches, one batch at a time, while each
 * batch's bitmaps download in parallel on the same session, coordinated through one shared
 * ImagePhase and its two dispatch groups. The results are then placed onto their layers, and
 * progress and completion are posted to the main queue; getFigmaSelection separately asks for the
 * user's recent selections.
 */
#include "importers/FigmaFetch.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "importers/FigmaAccount.h"
#include "importers/FigmaConvert.h"
#include "importers/SketchBridge.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/Png.h"
#include "platform/net/HTTPRequest.h"
#include "platform/net/URL.h"

namespace fm {

namespace {

// A request to the Figma API, carrying the access token when there is one.
URLRequest apiRequest(const std::string& method, const std::string& url) {
    URLRequest request;
    request.url = url;
    request.httpMethod = method;
    // The Authorization header is set only when an access token is stored; without one the request
    // goes out unauthenticated.
    if (auto token = figmaAccessToken()) request.setValue("Bearer " + *token, "Authorization");
    return request;
}

void report(const FigmaProgress& progress, const std::string& status, float fraction) {
    if (!progress) return;
    // The callback always runs on the main queue and gets copies of the text and fraction, so any
    // thread may report. The reading and preparing steps pass -1 because they have no fraction to
    // show.
    mainQueue().async([progress, status, fraction] { progress(status, fraction); });
}

std::string bodyText(const std::optional<std::vector<uint8_t>>& body) {
    // The body bytes are run through sanitizedUTF8 before logging, since a failed response need
    // not be valid UTF-8; no body gives an empty string.
    return body ? sanitizedUTF8(std::string(body->begin(), body->end())) : std::string();
}

// "(null)" stands in for a missing error, so the log lines keep their shape when only the HTTP
// status failed.
std::string describe(const std::optional<Error>& error) { return error ? error->description : std::string("(null)"); }

std::string layerName(const FMLayerPtr& layer) { return layer ? layer->name().value_or("") : std::string(); }

// Location and length index into ImagePhase::jobs after sorting, so a range names a run of jobs
// rather than layers.
struct Range {
    size_t location = 0, length = 0;
};

// The state of one import's image phase, shared by the waiting thread and the image session's queue.
struct ImagePhase {
    std::mutex mutex;
    // Once cleared it is never set again: every failure path calls fail, and the request loop and
    // both waits stop when they see it.
    bool ok = true;  // the success flag
    std::optional<std::string> error;
    // Ranges of jobs still to be requested; the request loop takes from the front, and size
    // overflow or timeout splitting puts ranges back.
    std::deque<Range> ranges;
    // Counts finished download callbacks, failures included; it drives the "Image n of m" progress
    // text.
    size_t downloads = 0;
    uint64_t bytes = 0;
    double remoteStart = 0, lastBatchSuccess = 0;
    bool anyBatchSuccess = false;
    // requestGroup holds one batch request until its answer has started its downloads or split
    // itself. downloadGroup holds each batch request and each bitmap download until its callback
    // ends.
    DispatchGroup requestGroup, downloadGroup;
    // Sorted by the area of each job's first layer, smallest first, before any range is made, so
    // indices in ranges stay valid.
    std::vector<RenderJobPtr> jobs;  // sorted, smallest first
    URLSessionPtr session;
    ImportLog* log = nullptr;
    FigmaProgress progress;
    double scale = 1;

    bool flag() {
        std::lock_guard<std::mutex> lock(mutex);
        return ok;
    }
    // Each call overwrites the stored message, so the last failure's text is the one the user
    // sees.
    void fail(std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        ok = false;
        error = std::move(text);
    }
};

void startDownload(const std::shared_ptr<ImagePhase>& phase, size_t jobIndex, const std::string& url,
                   const Value& coordinates);

// Leaves the group when the scope ends, on every path.
struct LeaveGroup {
    DispatchGroup group;
    // The destructor leaves, so each early return in the handlers still releases its group.
    ~LeaveGroup() { group.leave(); }
};

// One batch's answer (on the image session's queue).
void handleBatchResponse(const std::shared_ptr<ImagePhase>& phase, Range batch, const std::string& body,
                         std::optional<std::vector<uint8_t>> data, URLResponsePtr response,
                         std::optional<Error> error) {
    ImportLog& log = *phase->log;
    // The batch entered downloadGroup before its request was sent, and downloads it starts enter
    // the group before this leave runs. Because of that the group cannot empty while downloads are
    // still being started.
    LeaveGroup leave{phase->downloadGroup};
    // A connection error only marks the phase failed; the request loop's wait notices the cleared
    // flag within one 2-second step.
    if (error) {
        log.append(format("%i: no image result. connection error %@\n", 1864, describe(error)));
        phase->fail(localized("Couldn't download images"));
        return;
    }
    const int64_t status = response && response->isHTTP ? response->statusCode : kFMNoHTTPStatus;
    if (status < 200 || status > 299) {
        log.append(format("%i: image http status %li. body: %@\n", 1877, status, bodyText(data)));
        // A missing body is treated as a parse failure, which leaves err null and the message
        // empty.
        auto parsed = data ? parseJSON(*data) : Expected<Value>(Error());
        Value err = parsed && parsed->isDictionary() ? (*parsed)["err"] : Value();
        logLine(format("%@", err));
        std::string lowered = err.isString() ? err.asString() : std::string();
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Only a 400 whose lowercased err mentions "render timeout" is retried. Any other failing
        // status fails the whole phase.
        if (status == 400 && lowered.find("render timeout") != std::string::npos) {
            // A single job that times out cannot be split further, so the import fails and names
            // that job's first layer.
            if (batch.length < 2) {
                FMLayerPtr first;
                if (batch.location < phase->jobs.size() && !phase->jobs[batch.location]->layers.empty())
                    first = phase->jobs[batch.location]->layers.front();
                log.append(format("%i: Render timed out on layer '%@' (location %li)\n", 1901, layerName(first),
                                  static_cast<long>(batch.location)));
                phase->fail(
                    format(localized("Layer '%@' took too long to render, try splitting it up."), layerName(first)));
                return;
            }
            log.append(format("%i: Render timed out on loc %li len %li", 1886, static_cast<long>(batch.location),
                              static_cast<long>(batch.length)));
            {
                std::lock_guard<std::mutex> lock(phase->mutex);
                // The timed-out batch goes back to the front, and then every pending range is
                // halved, not just this one. For example, batch {4,3} with pending [{7,6}] becomes
                // [{4,1},{5,2},{7,3},{10,3}].
                phase->ranges.push_front(batch);
                std::deque<Range> halves;
                for (const Range& r : phase->ranges) {
                    Range a{r.location, r.length / 2}, b{r.location + r.length / 2, r.length - r.length / 2};
                    if (a.length) halves.push_back(a);  // empty halves are left out
                    if (b.length) halves.push_back(b);
                }
                phase->ranges = std::move(halves);
            }
            // No images were downloaded for this batch; leaving the request group lets the loop
            // send the first half next.
            phase->requestGroup.leave();
            return;
        }
        phase->fail(localized("Couldn't download images"));
        return;
    }
    if (!data || data->empty()) {
        log.append(format("%i: result is nil.\n", 1922));
        phase->fail(localized("Couldn't download images"));
        return;
    }
    auto parsed = parseJSON(*data);
    if (!parsed)
        log.append(format("%i: couldn't deserialize image json repsonse: %@\n", 1930, parsed.error().description));
    // Any non-null "err", even with images present, fails the phase.
    if (!parsed || !parsed->isDictionary() || !(*parsed)["err"].isNull()) {
        phase->fail(localized("Figma failed to return images"));
        log.append(format("%i: error from figma image server: %@\nfailed request: %@\n", 1937,
                          parsed && parsed->isDictionary() ? (*parsed)["err"] : Value(), body));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(phase->mutex);
        phase->lastBatchSuccess = importWallTime();
        phase->anyBatchSuccess = true;
        // Remote render time is measured from the first request to the most recent successful
        // batch, so it grows with each batch.
        stats.remoteRenderTime = phase->lastBatchSuccess - phase->remoteStart;
    }
    log.append(format("%i: request range succeded loc %li len %li\n", 1943, static_cast<long>(batch.location),
                      static_cast<long>(batch.length)));
    // The next batch may start once this batch's downloads are on their way: the waiting thread lets the
    // session finish and invalidate when no range is left, and a task made after that would never run.
    LeaveGroup leaveRequests{phase->requestGroup};
    const Value& images = (*parsed)["images"];
    if (!images.isArray()) return;
    // Images are matched to jobs by position: the i-th entry belongs to job batch.location + i.
    // Entries beyond the batch length are ignored.
    for (size_t i = 0; i < images.size() && i < batch.length; ++i) {
        // Once another download has failed, no further downloads are started.
        if (!phase->flag()) break;
        const Value& entry = images[i];
        const Value& image = entry["image"];
        if (image.isNull()) continue;  // nothing rendered: the layers keep their native look
        std::optional<std::string> url;
        if (image.isString()) {
            auto parsedURL = URL::parse(image.asString());
            // Only an address that parses with the https scheme is downloaded; anything else fails
            // the phase.
            if (parsedURL && parsedURL->scheme() == "https") url = image.asString();
        }
        if (!url) {
            log.append(
                format("%i: firstImageURL is not a string %@\n", 1956,
                       image.isString() ? std::string("(not an https address)") : std::string("(not a string)")));
            phase->fail(localized("Figma returned incorrect image format"));
            break;
        }
        startDownload(phase, batch.location + i, *url, entry["render_coordinates"]);
    }
}

void handleDownload(const std::shared_ptr<ImagePhase>& phase, size_t jobIndex, const Value& coordinates,
                    std::optional<std::vector<uint8_t>> data, URLResponsePtr response, std::optional<Error> error) {
    ImportLog& log = *phase->log;
    LeaveGroup leave{phase->downloadGroup};
    size_t count;
    {
        std::lock_guard<std::mutex> lock(phase->mutex);
        // The count and byte total are updated together under the lock, because download callbacks
        // run concurrently on the session's queue.
        count = ++phase->downloads;
        phase->bytes += data ? data->size() : 0;
    }
    report(
        phase->progress, format(localized("Downloading Image %i of %lu"), static_cast<int>(count), phase->jobs.size()),
        static_cast<float>(static_cast<double>(count) / static_cast<double>(std::max<size_t>(1, phase->jobs.size()))));
    // Counting happens before this check, so progress still advances after a failure even though
    // the result is discarded.
    if (!phase->flag()) return;
    const int64_t status = response && response->isHTTP ? response->statusCode : kFMNoHTTPStatus;
    if (!data || error) {
        // Errors in the URL domain with codes from -2000 to -1200 are reported as an SSL failure.
        // log.replace swaps the log's text for a user-facing line, and the details are then
        // appended.
        if (error && error->domain == errors::kURLDomain && error->code >= -2000 && error->code <= -1200) {
            log.replace("Figma server had SSL error. Please contact Figma about this.\n");
            log.append(format("%i: Image download error\n\tHTTP Status %li\n\tconnection error: %@\n", 1988, status,
                              describe(error)));
            phase->fail(localized("Figma SSL Error. Contact Figma support"));
        } else if (error && error->domain == errors::kURLDomain && error->code == -1001) {
            log.replace(
                "Figma server timed out. Check your internet connection and try again later. Please contact "
                "Figma about this.\n");
            log.append(format("%i: Image download error\n\tHTTP Status %li\n\tconnection error: %@\n", 1992, status,
                              describe(error)));
            phase->fail(localized("Figma didn't respond. Try again later or contact Figma support"));
        } else {
            log.append(format("%i: Image download error\n\tHTTP Status %li\n\tconnection error: %@\n\t%s\n", 1995,
                              status, describe(error), data ? "has image data" : "null image data"));
            phase->fail(localized("Couldn't download images from Figma. Please try again later."));
        }
        return;
    }
    if (status < 200 || status > 299) {
        log.append(format("%i: Image download error\n\tHTTP Status %li\n\tconnection error: %@\n\t%s\n", 1995, status,
                          describe(error), "has image data"));
        phase->fail(localized("Couldn't download images from Figma. Please try again later."));
        return;
    }
    // An empty body is skipped without failing, so the job keeps no result and its layers are not
    // given a bitmap.
    if (data->empty()) return;
    if (jobIndex >= phase->jobs.size()) return;
    const RenderJobPtr& job = phase->jobs[jobIndex];
    FMLayerPtr first = job->layers.empty() ? nullptr : job->layers.front();
    if (!first) return;
    const Value &x = coordinates["x"], &y = coordinates["y"], &w = coordinates["width"], &h = coordinates["height"];
    if (!x.isNumber() || !y.isNumber() || !w.isNumber() || !h.isNumber()) {
        phase->fail(format(localized("Figma returned bad image coordinates for the layer '%@'"), layerName(first)));
        return;
    }
    auto result = std::make_shared<RenderResult>();
    // render_coordinates give the bitmap's box in page space; its centre is what gets related to
    // the layer.
    CGPoint centre{x.asReal() + w.asReal() / 2, y.asReal() + h.asReal() / 2};
    CGPoint inLayer = FMconvertPoint(nullptr, first.get(), centre);
    // The offset is the vector, in the first layer's own space, from its position to the centre of
    // the bitmap. The placement steps add it back to every layer that shares the job.
    CGPoint own = FMconvertPoint(first->superPicture().get(), first.get(), first->position());
    result->positionOffset = CGSizeMake(inLayer.x - own.x, inLayer.y - own.y);
    result->adjustedSize = CGSizeMake(w.asReal(), h.asReal());
    // The picture's size comes from the network: refuse what is too large before decoding it.
    auto size = pngPixelSize(*data);
    CGImageRef picture;
    if (size && size->first <= kMaxImportedImageSide && size->second <= kMaxImportedImageSide &&
        uint64_t(size->first) * size->second <= kMaxImportedImagePixels)
        picture = CGImageCreateFromPNGData(*data);
    if (!picture) {
        phase->fail(format(localized("Figma returned invalid image data for the layer '%@'"), layerName(first)));
        return;
    }
    // The image is tagged with the import scale, so a bitmap rendered at scale 2 has point
    // dimensions half its pixel dimensions.
    result->image = FMImage::imageWithCGImage(picture, static_cast<float>(phase->scale));
    std::lock_guard<std::mutex> lock(phase->mutex);
    // The result is stored under the lock because the importing thread reads job results under the
    // same lock after the downloads finish.
    job->result = result;
}

void startDownload(const std::shared_ptr<ImagePhase>& phase, size_t jobIndex, const std::string& url,
                   const Value& coordinates) {
    URLRequest request;
    // The address is percent-encoded for a query before use, with the encoding's third argument
    // set to true.
    request.url = percentEncode(url, URLCharacters::QueryAllowed, true);
    request.httpMethod = "GET";
    // The group is entered before the task exists, so the waiting thread cannot see the group
    // empty between the task's creation and its callback.
    phase->downloadGroup.enter();
    // The closure holds the shared phase, which keeps the state alive until the last download
    // callback has run.
    auto task = phase->session->dataTask(request, [phase, jobIndex,
                                                   coordinates](std::optional<std::vector<uint8_t>> data,
                                                                URLResponsePtr response, std::optional<Error> error) {
        handleDownload(phase, jobIndex, coordinates, std::move(data), std::move(response), std::move(error));
    });
    task->resume();
}

// Waits on the group in 2-second steps while it is not empty and the flag stands.
void waitWhileOK(ImagePhase& phase, DispatchGroup& group) {
    // group.wait returns true when the group has emptied. Otherwise the flag is checked every 2
    // seconds, so a failure ends the wait without waiting for the group.
    while (!group.wait(2.0))
        if (!phase.flag()) return;
}

}  // namespace

std::string figmaImportLogHeader(const std::string& fileKey, const std::optional<std::string>& canvasID,
                                 double importScale, const std::set<std::string>& selectedIDs) {
    Value::Array selection;
    // Selected IDs come from a std::set, so they appear in the log in sorted order.
    for (const auto& id : selectedIDs) selection.push_back(Value(id));
    std::string header =
        "To fix this import problem, please send both:\n1. Your Figma document exported from Figma "
        "as a .fig file\n2. This file\nto " +
        importSetting(ImportSettingKey::SupportEmail) + "\n\n";
    header += format("Commit: %@\n", importBundleInfo("CommitID"));
    header += format("CFBundleVersion: %li\n", static_cast<long>(importBundleVersion()));
    // A missing canvas is logged as "NULL".
    header += format("import parameters:\n\tdoc: '%@'\n\tcanvas:'%@'\n\tscale: %g\n\tselection: %@\n", fileKey,
                     canvasID.value_or("NULL"), importScale, Value(selection));
    return header;
}

// Builds the prototype:
//  1. reading;
//  2. the page and its frames;
//  3. the frames selected;
//  4. the conversion of the frames into screens;
//  5. remote rendering of what the conversion could not draw here;
//  6. the bitmaps drawn here, placed;
//  7. the bitmaps of the image service, placed;
//  8. the screens, made one size, in a new prototype.
FMPrototypePtr parseFigmaJSON(const Value& fileNodes, const std::string& fileKey,
                              const std::optional<std::string>& canvasID, const std::set<std::string>& selectedIDs,
                              std::optional<std::string>& error, const FigmaProgress& progress, double importScale,
                              ImportLog& log) {
    // 1. Reading: the progress text and the log's first lines.
    report(progress, localized("Reading document"), -1);
    log.append(format("%i: json class %@\n", 1717, fileNodes.isDictionary() ? "NSDictionary" : "NSObject"));
    log.append(format("%i: documentVersion %@\n", 1721, fileNodes["version"]));

    // 2. The page and its frames.
    Value page;
    // Only the first entry of "nodes" is used. Its "document" is the page, and a missing one
    // leaves page null, which gives no frames.
    if (fileNodes["nodes"].isDictionary() && !fileNodes["nodes"].asDictionary().empty())
        page = fileNodes["nodes"].asDictionary().entries().front().second["document"];
    ShiftTable shifts;
    std::vector<Value> frames = page.isDictionary() ? extractFrames(page, shifts) : std::vector<Value>{};
    if (frames.empty()) {
        // With no page, page["name"] is read from a null Value.
        error = format(localized("Figma page '%@' needs a frame to import"), page["name"]);
        log.append(format("%i: Error no frames in layer array\n", 1734));
        return nullptr;
    }
    // 3. The selection.
    if (!selectedIDs.empty()) {
        std::vector<Value> kept;
        // A frame is kept when it or any node inside it was selected; frames keep their page
        // order.
        for (const Value& frame : frames)
            if (shouldImportFrame(frame, selectedIDs)) kept.push_back(frame);
        frames = std::move(kept);
        if (frames.empty()) {
            error = localized("Select a frame to import the selection");
            log.append(format("%i: Error no selected frames\n", 1745));
            return nullptr;
        }
    }
    // 4. Conversion.
    RenderJobTable localJobs, remoteJobs;
    // The empty ancestor list makes the top-level call produce screens. The identity transform
    // starts each frame's world transform at the page.
    auto screens = parseLayers(localJobs, remoteJobs, Value(Value::Array(frames.begin(), frames.end())), fileKey, {},
                               shifts, importScale, CGAffineTransformIdentity);
    if (!screens) {
        error = localized("Couldn't read document");
        log.append(format("%i: Error no artboards\n", 1764));
        return nullptr;
    }

    // 5. Remote rendering: the render jobs, smallest first, asked of the image service in batches under the
    // size limit, one batch at a time; the bitmaps download meanwhile.
    auto phase = std::make_shared<ImagePhase>();
    phase->log = &log;
    phase->progress = progress;
    phase->scale = importScale;
    if (!remoteJobs.empty()) {
        phase->jobs = remoteJobs.jobs();
        // Area is width times height of the first layer; a job without layers counts as 0 and
        // sorts first.
        auto area = [](const RenderJobPtr& job) {
            return job->layers.empty() ? 0.0 : job->layers.front()->width() * job->layers.front()->height();
        };
        // stable_sort keeps the jobs' creation order among equal areas, so the batching is
        // repeatable for the same document.
        std::stable_sort(phase->jobs.begin(), phase->jobs.end(),
                         [&](const RenderJobPtr& a, const RenderJobPtr& b) { return area(a) < area(b); });
        phase->remoteStart = importWallTime();
        report(progress, format(localized("Figma is generating %lu images..."), phase->jobs.size()), -1);
        log.append(format("%i: image job count %li\n", 1812, static_cast<long>(phase->jobs.size())));
        const std::string imagesURL = figmaAPIBase() + "/v1/images/" +
                                      percentEncode(fileKey, URLCharacters::Unreserved);
        phase->session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration());
        phase->ranges.push_back({0, phase->jobs.size()});
        // The document version is serialised as a JSON string, or as "" when it is not a string,
        // and opens every batch body.
        auto version = toJSON(fileNodes["version"].isString() ? fileNodes["version"] : Value(""));
        const std::string opening = "{\"version\":" + version.value() + ",\"requests\":[";

        for (;;) {
            Range range;
            {
                std::lock_guard<std::mutex> lock(phase->mutex);
                // The loop ends when no range is pending or the phase has failed; each pass sends
                // exactly one batch.
                if (phase->ranges.empty() || !phase->ok) break;
                range = phase->ranges.front();
                phase->ranges.pop_front();
            }
            std::string body = opening;
            // The size count starts with the opening plus 2 for the closing "]}", and each request
            // adds its length plus 1 for a comma. For example, an opening of 30 and requests of
            // 100 give 133, then 234, then 335; with a limit of 300 the third job starts a new
            // range.
            size_t counted = body.size() + 2;
            size_t taken = 0;
            bool serialisationFailed = false;
            for (size_t i = range.location; i < range.location + range.length; ++i) {
                auto json = toJSON(Value(phase->jobs[i]->request));
                if (!json) {
                    log.append(format("%i: error serializing requests to JSON %@\n", 1826, json.error().description));
                    serialisationFailed = true;
                    break;
                }
                const size_t size = counted + json->size() + 1;
                // A request that alone reaches the limit goes alone rather than being queued again unchanged.
                if (size < kFigmaImageBatchLimit || taken == 0) {
                    if (taken) body += ",";
                    body += *json;
                    counted = size;
                    ++taken;
                } else {
                    std::lock_guard<std::mutex> lock(phase->mutex);
                    // The jobs not taken go to the back of the queue as one range starting at the
                    // first job left out.
                    phase->ranges.push_back({i, range.location + range.length - i});
                    break;
                }
            }
            if (serialisationFailed) {
                // The session is cancelled before returning, so downloads from earlier batches
                // stop and their results are dropped.
                phase->session->invalidateAndCancel();
                error = localized("Failed to request images");
                return nullptr;
            }
            body += "]}";
            const Range batch{range.location, taken};
            URLRequest request = apiRequest("POST", imagesURL);
            request.setValue("application/json", "Content-Type");
            request.httpBody.assign(body.begin(), body.end());
            // Both groups are entered for the batch. handleBatchResponse always leaves
            // downloadGroup, but leaves requestGroup only after a success or a timeout split.
            phase->requestGroup.enter();
            phase->downloadGroup.enter();
            log.append(format("%i: requesting image range loc %li, len %li\n", 1859, static_cast<long>(batch.location),
                              static_cast<long>(batch.length)));
            // The body is captured so a failure from the image service can be logged together with
            // the request that caused it.
            auto task = phase->session->dataTask(request, [phase, batch, body](std::optional<std::vector<uint8_t>> data,
                                                                               URLResponsePtr response,
                                                                               std::optional<Error> err) {
                handleBatchResponse(phase, batch, body, std::move(data), std::move(response), std::move(err));
            });
            task->resume();
            // Waiting here before the next pass keeps at most one batch request in flight at a
            // time.
            waitWhileOK(*phase, phase->requestGroup);
        }
        // After the last batch, the session is allowed to finish its running downloads and is then
        // released; the wait below covers those downloads.
        phase->session->finishTasksAndInvalidate();
        waitWhileOK(*phase, phase->downloadGroup);
        std::lock_guard<std::mutex> lock(phase->mutex);
        // Download time is measured from the last successful batch to the end of all downloads, or
        // 0 when no batch succeeded.
        stats.imageDownloadTime = phase->anyBatchSuccess ? importWallTime() - phase->lastBatchSuccess : 0;
        stats.downloadedBytes = phase->bytes;
    }
    {
        std::lock_guard<std::mutex> lock(phase->mutex);
        if (!phase->ok) {
            // A failure recorded without text is reported as "Failed to import".
            error = phase->error ? *phase->error : localized("Failed to import");
            return nullptr;
        }
    }

    // Statistics of the results.
    stats.localRenderedCount += localJobs.size();
    for (const auto& job : localJobs.jobs()) {
        stats.imageCount += job->layers.size();
        // parseLayers adds a layer to every job it makes, so each job has at least one layer, and
        // layers beyond the first are counted as cache hits.
        stats.localCachedCount += job->layers.size() - 1;
    }
    stats.remoteRenderedCount += phase->jobs.size();
    std::vector<RenderJobPtr> rendered;
    {
        std::lock_guard<std::mutex> lock(phase->mutex);
        // Only jobs whose download produced an image are placed. Jobs whose image came back null
        // keep their layers as parseLayers made them.
        for (const auto& job : phase->jobs)
            if (job->result && job->result->image) rendered.push_back(job);
    }
    for (const auto& job : rendered) {
        stats.imageCount += job->layers.size();
        stats.remoteCachedCount += job->layers.size() - 1;
    }

    // 6. Local results.
    for (const auto& job : localJobs.jobs()) {
        for (const auto& layer : job->layers) {
            // The position less half the size, moved by the render offset, becomes the new
            // top-left corner before the layer takes the bitmap's size.
            CGPoint corner{layer->position().x - layer->width() / 2 + job->result->positionOffset.width,
                           layer->position().y - layer->height() / 2 + job->result->positionOffset.height};
            layer->setSize(job->result->adjustedSize);
            layer->positionAnchor(CGPointMake(0, 0), corner, false);
            layer->setImage(job->result->image);
        }
    }
    // 7. Remote results: the bitmap is upright in the page.
    for (const auto& job : rendered) {
        for (const auto& layer : job->layers) {
            FMLayerPtr parent = layer->superPicture();
            // Children are moved to the parent while keeping their world position, so resizing and
            // rotating this layer does not move them. They return to it afterwards, also keeping
            // their world position.
            FMLayerList saved = parent ? layer->sublayers() : FMLayerList{};
            for (const auto& sublayer : saved) sublayer->setParentMaintainingWorldPosition(parent);
            CGPoint own = FMconvertPoint(parent.get(), layer.get(), layer->position());
            own.x += job->result->positionOffset.width;
            own.y += job->result->positionOffset.height;
            // The offset is applied in the layer's own space and converted back to the parent's.
            // Subtracting half the bitmap's size then gives the top-left corner for
            // positionAnchor.
            CGPoint corner = FMconvertPoint(layer.get(), parent.get(), own);
            corner.x -= job->result->adjustedSize.width / 2;
            corner.y -= job->result->adjustedSize.height / 2;
            // The angle cancels the parent's world angle, so the bitmap ends up upright on the
            // page as the image service drew it.
            layer->setAngle(parent ? -parent->angleInWorld() : 0);
            layer->setSize(job->result->adjustedSize);
            layer->positionAnchor(CGPointMake(0, 0), corner, false);
            layer->setImage(job->result->image);
            for (const auto& sublayer : saved) sublayer->setParentMaintainingWorldPosition(layer);
        }
    }
    // 8. The screens, made one size, in a new prototype.
    std::vector<FMScreenPtr> list;
    // Only layers that are screens go into the prototype; the top-level call of parseLayers makes
    // screens.
    for (const auto& layer : *screens)
        if (auto screen = std::dynamic_pointer_cast<FMScreen>(layer)) list.push_back(screen);
    resizeArtboardsToCommonSize(list);
    auto prototype = std::make_shared<FMPrototype>();
    prototype->setScreens(list);
    // Each screen is given a reference back to its prototype after the screen list is set.
    for (const auto& screen : list) screen->setPrototype(prototype);
    return prototype;
}

void importFigmaDoc(const std::string& fileKey, const std::optional<std::string>& canvasID,
                    const std::set<std::string>& selectedIDs, FigmaCompletion completion, FigmaProgress progress,
                    double importScale) {
    auto log = std::make_shared<ImportLog>();
    log->append(figmaImportLogHeader(fileKey, canvasID, importScale, selectedIDs));
    // The log text is copied when complete is called, so the completion gets a snapshot and always
    // runs on the main queue.
    auto complete = [completion, log](FMPrototypePtr prototype, std::optional<std::string> error) {
        std::string text = log->text();
        mainQueue().async([completion, prototype, error, text] {
            if (completion) completion(prototype, error, text);
        });
    };
    if (fileKey.empty()) {
        log->append("missing DOCID\n");
        complete(nullptr, localized("Couldn't Request Document"));
        return;
    }
    report(progress, localized("Figma Is Preparing Document..."), -1);
    const double start = importWallTime();
    // geometry=paths asks for vector paths, which the conversion reads from fillGeometry. The
    // canvas ID is sent as the ids parameter, or empty when there is none.
    const std::string url = figmaAPIBase() + "/v1/files/" + percentEncode(fileKey, URLCharacters::Unreserved) +
                            "/nodes?geometry=paths&ids=" +
                            percentEncode(canvasID.value_or(""), URLCharacters::Unreserved);
    auto delegate = std::make_shared<FMURLSessionDelegate>();
    delegate->update = [progress](bool sending, double fraction, int64_t bytes) {
        // Only download progress is shown; upload progress is ignored.
        if (sending) return;
        if (progress)
            progress(format(localized("Downloaded %@"), byteCountString(bytes)), static_cast<float>(fraction));
    };
    delegate->completionHandler = [=](std::optional<std::vector<uint8_t>> body, int64_t status,
                                      std::optional<Error> error) {
        // A missing body, a connection error or a status outside 200–299 each end the import,
        // logging the body when there is one.
        if (!body || error || status < 200 || status > 299) {
            log->append(
                format("%i: Request Error. http status: %li, connection error: %@\n", 2187, status, describe(error)));
            log->append(body ? format("Data:\n%@\n", bodyText(body)) : std::string("Data is Null\n"));
            complete(nullptr, localized("Failed to Download Document"));
            return;
        }
        auto parsed = parseJSON(*body);
        if (!parsed || !parsed->isDictionary()) {
            log->append(format("%i: error: %@ invalid json object: %@\n", 2207,
                               parsed ? std::string() : parsed.error().description, bodyText(body)));
            complete(nullptr, localized("Couldn't Read Document"));
            return;
        }
        stats.nodeDownloadTime = importWallTime() - start;
        std::optional<std::string> errorText;
        FMPrototypePtr prototype = parseFigmaJSON(*parsed, fileKey, canvasID, selectedIDs, errorText, progress,
                                                  importScale, *log);
        // parseFigmaJSON may fail without setting an error; the caller still gets a message.
        if (!prototype && !errorText) errorText = localized("Couldn't Import");
        complete(prototype, prototype ? std::nullopt : errorText);
    };
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    session->dataTask(apiRequest("GET", url))->resume();
    // The session is told to finish after its single task, so the task runs to completion and the
    // session is released afterwards.
    session->finishTasksAndInvalidate();
}

void getFigmaSelection(std::function<void(std::optional<Value::Array>)> completion) {
    URLRequest request = buildHTTPRequest("GET", figmaAPIBase() + "/v1/selections?recency_ms=28000000", std::nullopt);
    if (auto token = figmaAccessToken()) request.setValue("Bearer " + *token, "Authorization");
    sendHTTPRequestEx(request, nullptr,
                      [completion](std::optional<std::vector<uint8_t>> body, int64_t status,
                                   std::optional<Error> error) {
                          Value selections;
                          // The problem text starts as the connection error, or "(null)", and is
                          // replaced by a JSON error when parsing fails.
                          std::string problem = describe(error);
                          if (status < 200 || status > 299) {
                              logLine(format("getRecentFigmaDocIDs failed with Status code: %li", status));
                              // A 403 clears the stored access token, so the next request goes out
                              // without it.
                              if (status == 403) setFigmaAccessToken(std::nullopt, std::nullopt);
                          } else if (body) {
                              auto parsed = parseJSON(*body);
                              if (!parsed)
                                  problem = parsed.error().description;
                              else if (parsed->isDictionary())
                                  selections = (*parsed)["selections"];
                          }
                          // Every failure reaches the completion as nullopt. That covers a bad
                          // status, a missing body, unparsable JSON and a "selections" that is not
                          // an array.
                          if (!selections.isArray()) {
                              logLine(format("connection error: %@", problem));
                              if (completion) completion(std::nullopt);
                              return;
                          }
                          if (completion) completion(selections.asArray());
                      });
}

}  // namespace fm
