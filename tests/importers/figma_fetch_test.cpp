// The Figma fetch and the account, against a local HTTPS fake of the Figma web API (certificate from the test
// authority) and a second HTTPS host for the rendered images.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "importers/FigmaAccount.h"
#include "importers/FigmaFetch.h"
#include "importers/ImportSupport.h"
#include "importers_support.h"
#include "model/FMScreen.h"
#include "platform/crypto/KeyStore.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Png.h"
#include "platform/net/URLSession.h"
#include "support/http_test_server.h"

namespace fm {
namespace {

// The comma operator makes test::privateRoot() run while this constant is initialised, so it
// happens before any test in this file starts.
const bool privateFolders = (test::privateRoot(), true);

using test::json;

// Encodes a w by h bitmap from Bitmap::make as PNG and copies the bytes into a string, the form a
// test::Reply body takes.
std::string pngBytes(int w, int h) {
    auto png = encodePNG(Bitmap::make(w, h));
    return std::string(png->begin(), png->end());
}

// The search resumes one byte after each hit, so overlapping matches count: "aa" in "aaa" gives 2.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A frame holding `children` (JSON array text) on a page named "Page".
std::string fileNodes(const std::string& children, const std::string& pageExtra = "") {
    // The page id "0:1" is the canvas that run() asks for, and version "42" is what the image
    // request bodies echo; pageExtra is pasted after the frame inside the page's children array,
    // so it must begin with a comma.
    return R"({"version": "42", "nodes": {"0:1": {"document": {"name": "Page", "type": "CANVAS", "children": [
        {"type": "FRAME", "id": "1:1", "name": "Home", "size": {"x": 375, "y": 667}, "children": )" +
           children + "}" + pageExtra + "]}}}}";
}

// `n` vector leaves of distinct sizes (each its own remote job), ids padded to `idSize` bytes.
std::string vectors(int n, size_t idSize = 0) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
        std::string id = "v" + std::to_string(i);
        // The id is copied into every image request body, so padding it with 'x' sets the size of
        // each request, about 2 MB each for an idSize of 2000000.
        if (id.size() < idSize) id += std::string(idSize - id.size(), 'x');
        // Vector i is 10 + i wide, so vectors(3) gives widths 10, 11 and 12; only entries after
        // the first get a leading comma.
        list += std::string(i ? "," : "") + R"({"type": "VECTOR", "id": ")" + id + R"(", "name": "Vector )" +
                std::to_string(i) + R"(", "size": {"x": )" + std::to_string(10 + i) + R"(, "y": 10}})";
    }
    return list + "]";
}

// Each test gets its own fake API host; the handlers installed in SetUp read `nodes` and `images`
// when a request arrives, so a test may change both between imports.
class FigmaFetch : public ::testing::Test {
protected:
    void SetUp() override {
        // Connections then verify against the test authority, whose certificate the fake API and
        // every TLS image host here present, except the UntrustedTLS one.
        URLSessionConfiguration::setDefaultTrustedCAFile(test::TestCA::shared().file());
        // Points the importer's API base setting at the fake host; TearDown removes it again.
        UserDefaults::standardUserDefaults().setObject(Value(api.origin()), ImportSettingKey::FigmaAPIBase);
        api.route("/v1/me", [](const test::SeenRequest&) { return test::Reply{200, R"({"email": "d@example.com"})"}; });
        api.route("/v1/files/", [this](const test::SeenRequest&) { return test::Reply{200, nodes}; });
        // The server answers on its own thread, so each body is recorded under `m`; without an
        // `images` handler the reply is an empty image list.
        api.route("/v1/images/", [this](const test::SeenRequest& r) {
            std::lock_guard<std::mutex> lock(m);
            bodies.push_back(r.body);
            return images ? images(r) : test::Reply{200, R"({"err": null, "images": []})"};
        });
        // Removing first keeps a token left by an earlier run from clashing with the add;
        // "tok-123" is the bearer value FramesAndSelections expects on every request.
        KeyStore::defaultStore().remove(kFigmaKeyStoreService, kFigmaAccessTokenAccount);
        KeyStore::defaultStore().add(kFigmaKeyStoreService, kFigmaAccessTokenAccount, "tok-123");
    }
    void TearDown() override {
        UserDefaults::standardUserDefaults().removeObjectForKey(ImportSettingKey::FigmaAPIBase);
        KeyStore::defaultStore().remove(kFigmaKeyStoreService, kFigmaAccessTokenAccount);
        KeyStore::defaultStore().remove(kFigmaKeyStoreService, kFigmaRefreshTokenAccount);
    }

    // The three values importFigmaDoc hands to its completion: the prototype, an error text and
    // the log.
    struct Outcome {
        FMPrototypePtr prototype;
        std::optional<std::string> error;
        std::string log;
    };
    // Imports document "KEY", canvas "0:1", with the given selection and scale and a progress
    // callback that ignores its arguments, then waits up to 60 for the completion; if none comes
    // the expectation fails and an empty Outcome is returned.
    Outcome run(const std::set<std::string>& selection = {}, double scale = 1) {
        bool done = false;
        Outcome outcome;
        importFigmaDoc(
            "KEY", std::string("0:1"), selection,
            [&](FMPrototypePtr p, std::optional<std::string> e, std::string l) {
                outcome = {p, e, l};
                done = true;
            },
            [](const std::string&, float) {}, scale);
        EXPECT_TRUE(test::waitFor([&] { return done; }, 60));
        return outcome;
    }
    // A copy taken under the lock, so later writes by the server thread do not change what the
    // test checks.
    std::vector<std::string> imageBodies() {
        std::lock_guard<std::mutex> lock(m);
        return bodies;
    }

    test::HTTPTestServer api{test::HTTPTestServer::TLS};
    std::string nodes;
    std::function<test::Reply(const test::SeenRequest&)> images;
    std::mutex m;
    std::vector<std::string> bodies;
};

TEST_F(FigmaFetch, FramesAndSelections) {
    // The page's only FRAME sits inside a GROUP and has no id or size; the import finds no frame
    // to use and fails without a prototype.
    nodes = R"({"version": "1", "nodes": {"0:1": {"document": {"name": "Empty Page", "children": [
        {"type": "GROUP", "children": [{"type": "FRAME"}]}]}}}})";
    auto o = run();
    EXPECT_FALSE(o.prototype);
    EXPECT_EQ(o.error, "Figma page 'Empty Page' needs a frame to import");
    EXPECT_NE(o.log.find("1734: Error no frames in layer array"), std::string::npos);
    // The log holds a header with the document key, canvas and scale, each on its own tab-indented
    // line.
    EXPECT_NE(o.log.find("\tdoc: 'KEY'\n\tcanvas:'0:1'\n\tscale: 1\n"), std::string::npos);

    // The selected id "deep" is a rectangle nested in "Box" inside frame 1:1; the second frame,
    // "Other", holds no selected layer.
    nodes = fileNodes(R"([{"type": "RECTANGLE", "id": "2:1", "name": "Box", "children": [
                          {"type": "RECTANGLE", "id": "deep"}]}])",
                      R"(, {"type": "FRAME", "id": "9:9", "name": "Other", "size": {"x": 10, "y": 10}})");
    o = run({"deep"});
    ASSERT_TRUE(o.prototype) << o.error.value_or("");
    ASSERT_EQ(o.prototype->countOfScreens(), 1u);  // the frame around the selected layer, whole
    // The screen's import id joins the document key and the frame id with a semicolon.
    EXPECT_EQ(o.prototype->screens()[0]->importID(), "KEY;1:1");
    // Only "Box" is a direct sublayer of the screen.
    EXPECT_EQ(o.prototype->screens()[0]->countOfSublayers(), 1u);

    // An id that matches no layer leaves no frame to import, so the import stops with this error.
    o = run({"nowhere"});
    EXPECT_EQ(o.error, "Select a frame to import the selection");
    // No remote job: no image request was made.
    EXPECT_EQ(api.requestCount("/v1/images/"), 0u);
    // Every API request carried the token.
    for (const auto& r : api.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok-123") << r.path;
}

TEST_F(FigmaFetch, TimeoutsHalveTheRanges) {
    // Ten vectors of widths 10 to 19, each its own remote job, first go to the images endpoint
    // together.
    nodes = fileNodes(vectors(10));
    int calls = 0;
    // The first image request fails with a 400 render timeout; every later one succeeds, answering
    // each half with five null images.
    images = [&](const test::SeenRequest&) {
        if (calls++ == 0) return test::Reply{400, R"({"err": "Render timeout, too big"})"};
        return test::Reply{200, R"({"err": null, "images": [null, null, null, null, null]})"};
    };
    auto o = run();
    ASSERT_TRUE(o.prototype) << o.error.value_or("") << o.log;
    auto bodies = imageBodies();
    // The 10-job range times out, is split into loc 0 len 5 and loc 5 len 5, and both halves
    // succeed, so three bodies arrive in all.
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(count(bodies[0], "\"node_id\":\"v"), 10u);
    EXPECT_EQ(count(bodies[1], "\"node_id\":\"v"), 5u);
    EXPECT_EQ(count(bodies[2], "\"node_id\":\"v"), 5u);
    EXPECT_NE(bodies[1].find("\"node_id\":\"v0\""), std::string::npos);  // (0, 5), smallest first
    EXPECT_NE(bodies[2].find("\"node_id\":\"v5\""), std::string::npos);  // (5, 5)
    // rfind from position 0 requires the body to begin with the file version "42" from fileNodes,
    // followed by the request list.
    EXPECT_EQ(bodies[0].rfind("{\"version\":\"42\",\"requests\":[", 0), 0u);
    EXPECT_NE(o.log.find("1886: Render timed out on loc 0 len 10"), std::string::npos);
    // A null image leaves the layer without a bitmap.
    EXPECT_FALSE(o.prototype->screens()[0]->sublayers()[0]->image());

    // One job alone that times out fails with its layer's name.
    nodes = fileNodes(vectors(1));
    // With a single job there is no range left to halve, so the timeout ends the import with the
    // layer's name in the error.
    images = [](const test::SeenRequest&) { return test::Reply{400, R"({"err": "render timeout"})"}; };
    o = run();
    EXPECT_FALSE(o.prototype);
    EXPECT_EQ(o.error, "Layer 'Vector 0' took too long to render, try splitting it up.");
}

TEST_F(FigmaFetch, BodiesStayBelowTheLimit) {
    // Three requests of about 2 MB: two fit one body, the third starts a range of its own.
    nodes = fileNodes(vectors(3, 2000000));
    // Answers with as many null images as the body has node ids, one or two, so each reply matches
    // its request.
    images = [](const test::SeenRequest& r) {
        return test::Reply{200,
                           count(r.body, "\"node_id\"") == 2 ? R"({"images": [null, null]})" : R"({"images": [null]})"};
    };
    auto o = run();
    ASSERT_TRUE(o.prototype) << o.error.value_or("");
    auto bodies = imageBodies();
    // Two jobs of about 2 MB share the first body and the third goes in a second, each body under
    // kFigmaImageBatchLimit.
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& b : bodies) EXPECT_LT(b.size(), kFigmaImageBatchLimit);

    // A request that alone passes the limit goes alone and is not queued again.
    {
        // Clears what the first import recorded so the counts below see only the second one.
        std::lock_guard<std::mutex> lock(m);
        this->bodies.clear();
    }
    // Each request is about 5.2 MB, above the limit on its own; each is sent alone and only once,
    // so exactly two bodies arrive.
    nodes = fileNodes(vectors(2, 5200000));
    o = run();
    ASSERT_TRUE(o.prototype) << o.error.value_or("");
    bodies = imageBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(count(bodies[0], "\"node_id\""), 1u);
    EXPECT_EQ(count(bodies[1], "\"node_id\""), 1u);
}

TEST_F(FigmaFetch, ImagesAreDownloadedWithoutTheToken) {
    // A second TLS host serves the rendered image files; it shares the test authority with the API
    // host.
    test::HTTPTestServer imageHost{test::HTTPTestServer::TLS};
    imageHost.route("/img/", [](const test::SeenRequest&) { return test::Reply{200, pngBytes(24, 12)}; });
    // The vector is 20 by 10, moved to (100, 50) by its relativeTransform.
    nodes = fileNodes(R"([{"type": "VECTOR", "id": "v", "name": "Logo", "size": {"x": 20, "y": 10},
                           "relativeTransform": [[1, 0, 100], [0, 1, 50]]}])");
    // The render answer points at the image host and reports a 24 by 12 rectangle at (98, 49), two
    // units further out than the vector's box on the left and right and one on the top and bottom.
    images = [&](const test::SeenRequest&) {
        return test::Reply{
            200, R"({"err": null, "images": [{"image": ")" + imageHost.origin() +
                     R"(/img/1.png", "render_coordinates": {"x": 98, "y": 49, "width": 24, "height": 12}}]})"};
    };
    auto o = run();
    ASSERT_TRUE(o.prototype) << o.error.value_or("") << o.log;
    auto logo = o.prototype->screens()[0]->sublayers()[0];
    ASSERT_TRUE(logo->image());
    // The layer takes the rendered width, 24, not the node's 20.
    EXPECT_EQ(logo->size().width, 24);
    // 98 + 24 / 2 = 110 and 49 + 12 / 2 = 55.
    EXPECT_EQ(logo->position().x, 110);  // the rendered rectangle's centre
    EXPECT_EQ(logo->position().y, 55);
    ASSERT_EQ(imageHost.requests().size(), 1u);
    // The download from the image host carries no Authorization header; only API requests send the
    // bearer token.
    EXPECT_FALSE(imageHost.requests()[0].header("Authorization"));

    // An address that is not https is refused.
    images = [&](const test::SeenRequest&) {
        // The image address is plain http, so it is refused and the import fails with the format
        // error.
        return test::Reply{200, R"({"images": [{"image": "http://127.0.0.1:1/x.png", "render_coordinates": {}}]})"};
    };
    o = run();
    EXPECT_EQ(o.error, "Figma returned incorrect image format");
    // A picture that claims a huge size is refused before decoding.
    imageHost.route("/img/", [](const test::SeenRequest&) {
        std::string png = pngBytes(1, 1);
        // Bytes 16 to 23 of a PNG hold the big-endian IHDR width and height; setting the top two
        // bytes of each to 0x7f makes both about 2.1 billion while the file still carries one
        // pixel of data.
        png[16] = png[17] = png[20] = png[21] = '\x7f';  // IHDR width and height
        return test::Reply{200, png};
    });
    images = [&](const test::SeenRequest&) {
        return test::Reply{200,
                           R"({"images": [{"image": ")" + imageHost.origin() +
                               R"(/img/2.png", "render_coordinates": {"x": 0, "y": 0, "width": 1, "height": 1}}]})"};
    };
    o = run();
    // The size check fails before decoding, and the error names the layer the image was for.
    EXPECT_EQ(o.error, "Figma returned invalid image data for the layer 'Logo'");
}

TEST_F(FigmaFetch, UntrustedAndStalledImageHosts) {
    nodes = fileNodes(R"([{"type": "VECTOR", "id": "v", "name": "Logo", "size": {"x": 20, "y": 10}}])");
    // This host's certificate does not come from the test authority, so the image download fails
    // its TLS check.
    test::HTTPTestServer untrusted(test::HTTPTestServer::UntrustedTLS);
    untrusted.route("/", [](const test::SeenRequest&) { return test::Reply{200, pngBytes(1, 1)}; });
    std::string host = untrusted.origin();
    images = [&](const test::SeenRequest&) {
        return test::Reply{200, R"({"images": [{"image": ")" + host +
                                    R"(/a.png", "render_coordinates": {"x": 0, "y": 0, "width": 1, "height": 1}}]})"};
    };
    auto o = run();
    EXPECT_EQ(o.error, "Figma SSL Error. Contact Figma support");
    // rfind at position 0 requires the log to start with this line.
    EXPECT_EQ(o.log.rfind("Figma server had SSL error. Please contact Figma about this.\n1988: ", 0), 0u) << o.log;

    test::HTTPTestServer stalled{test::HTTPTestServer::TLS};
    // The stalled host's reply sets Reply's fourth field; with it the test expects the import to
    // time out instead of getting an image.
    stalled.route("/", [](const test::SeenRequest&) { return test::Reply{200, "", {}, true}; });
    // The `images` handler captured `host` by reference, so reassigning it sends the next render
    // answer to the stalled host.
    host = stalled.origin();
    // The timeout is reached by moving this clock forward below, not by waiting in real time.
    ScopedVirtualClock clock;
    bool done = false;
    Outcome outcome;
    // Calls importFigmaDoc directly so the clock can be advanced mid-import; no canvas is given
    // and the progress callback is null.
    importFigmaDoc(
        "KEY", std::nullopt, {},
        [&](FMPrototypePtr p, std::optional<std::string> e, std::string l) {
            outcome = {p, e, l};
            done = true;
        },
        nullptr, 1);
    // Advancing only after the download has reached the stalled host makes the 61 count from a
    // request already in flight.
    ASSERT_TRUE(test::waitFor([&] { return stalled.requests().size() == 1; }, 20));
    clock.advance(61);
    ASSERT_TRUE(test::waitFor([&] { return done; }, 20));
    EXPECT_EQ(outcome.error, "Figma didn't respond. Try again later or contact Figma support");
    EXPECT_NE(outcome.log.find("Figma server timed out."), std::string::npos);
}

TEST_F(FigmaFetch, DocumentFailures) {
    // Replacing the route makes the document download fail with status 500; the log records both
    // the status and the body "down".
    api.route("/v1/files/", [](const test::SeenRequest&) { return test::Reply{500, "down"}; });
    auto o = run();
    EXPECT_EQ(o.error, "Failed to Download Document");
    EXPECT_NE(o.log.find("2187: Request Error. http status: 500"), std::string::npos);
    EXPECT_NE(o.log.find("Data:\ndown\n"), std::string::npos);
    // "[1]" parses as JSON but is an array, not an object, so the document cannot be read.
    api.route("/v1/files/", [](const test::SeenRequest&) { return test::Reply{200, "[1]"}; });
    EXPECT_EQ(run().error, "Couldn't Read Document");

    bool done = false;
    std::optional<std::string> error;
    // An empty document key ends in the request error.
    importFigmaDoc(
        "", std::nullopt, {},
        [&](FMPrototypePtr, std::optional<std::string> e, std::string) {
            error = e;
            done = true;
        },
        nullptr, 1);
    ASSERT_TRUE(test::waitFor([&] { return done; }));
    EXPECT_EQ(error, "Couldn't Request Document");
}

TEST_F(FigmaFetch, SelectionsAndASignOutOn403) {
    api.route("/v1/selections", [](const test::SeenRequest& r) {
        // The selections request must carry recency_ms as its only query parameter, with exactly
        // this value.
        EXPECT_EQ(r.target, "/v1/selections?recency_ms=28000000");
        // The list holds an object and a bare number; both reach the callback, so entries are
        // passed on unfiltered.
        return test::Reply{200, R"({"selections": [{"file_key": "K", "name": "Doc"}, 3]})"};
    });
    std::optional<Value::Array> got;
    bool done = false;
    getFigmaSelection([&](std::optional<Value::Array> s) {
        got = s;
        done = true;
    });
    ASSERT_TRUE(test::waitFor([&] { return done; }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u);

    // A 403 on selections gives the callback nothing, clears the stored access token and posts
    // exactly one token-changed notification.
    api.route("/v1/selections", [](const test::SeenRequest&) { return test::Reply{403, "{}"}; });
    int changes = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(FigmaTokenChangedNotification, nullptr,
                                                                 [&](const Notification&) { ++changes; });
    done = false;
    getFigmaSelection([&](std::optional<Value::Array> s) {
        got = s;
        done = true;
    });
    ASSERT_TRUE(test::waitFor([&] { return done; }));
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(got);
    EXPECT_FALSE(figmaAccessToken());
    EXPECT_EQ(changes, 1);
}

// ---- The account ---------------------------------------------------------------------------------------------

class FigmaAccount : public FigmaFetch {
protected:
    // Also points the web base at the fake host, starts signed out, and replaces opening a browser
    // with recording each URL in `opened` and reporting success.
    void SetUp() override {
        FigmaFetch::SetUp();
        UserDefaults::standardUserDefaults().setObject(Value(api.origin()), ImportSettingKey::FigmaWebBase);
        setFigmaAccessToken(std::nullopt, std::nullopt);
        setURLOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        // Undone in reverse order of SetUp, the base fixture's TearDown last.
        setURLOpener(nullptr);
        UserDefaults::standardUserDefaults().removeObjectForKey(ImportSettingKey::FigmaWebBase);
        FigmaFetch::TearDown();
    }
    // The state the last sign-in sent.
    std::string sentState() {
        std::smatch m;
        std::regex re("state=([0-9a-f]+)");
        EXPECT_TRUE(!opened.empty() && std::regex_search(opened.back(), m, re));
        return m.size() > 1 ? m[1].str() : std::string();
    }
    std::vector<std::string> opened;
};

TEST_F(FigmaAccount, HandshakeStateAndStorage) {
    int handshakes = 0, changes = 0, emails = 0;
    auto& center = NotificationCenter::defaultCenter();
    auto t1 = center.addObserver(FigmaHandshakeNotification, nullptr, [&](const Notification&) { ++handshakes; });
    auto t2 = center.addObserver(FigmaTokenChangedNotification, nullptr, [&](const Notification&) { ++changes; });
    auto t3 = center.addObserver(FigmaEmailChangedNotification, nullptr, [&](const Notification&) { ++emails; });
    // The exchange must be a POST with this fixed Basic authorization, and it answers with both
    // tokens.
    api.route("/v1/oauth/token", [](const test::SeenRequest& r) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Authorization"),
                  "Basic UW03clR6Mld4S2M5TGJIZDROZllzMTpIdjNuUHE4WnRSdzJMa1hjNlliTWE5SmRGczRHZVU=");
        return test::Reply{200, R"({"access_token": "acc-1", "refresh_token": "ref-1"})"};
    });

    ::testing::internal::CaptureStderr();
    // Each sign-in opens one URL at the web base's /oauth, carrying the client id and the
    // percent-encoded redirect URI.
    showFigmaOAuth();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(
                  api.origin() + "/oauth?client_id=Qm7rTz2WxKc9LbHd4NfYs1&redirect_uri=fablemark%3A%2F%2Foauth", 0),
              0u);
    const std::string state = sentState();
    // 32 characters, all matched by sentState's lowercase hex pattern.
    EXPECT_EQ(state.size(), 32u);
    // A second sign-in draws a fresh state; only `current`, the latest, is accepted below.
    showFigmaOAuth();
    EXPECT_NE(sentState(), state);  // a new state every sign-in
    const std::string current = sentState();

    // A redirect with another state, or none, is ignored; the code even carrying "&" adds no parameter.
    EXPECT_TRUE(handleFigmaOAuthURL("fablemark://oauth?code=abc&state=" + state));
    EXPECT_TRUE(handleFigmaOAuthURL("fablemark://oauth?code=abc"));
    EXPECT_FALSE(handleFigmaOAuthURL("fablemark://other?code=abc"));
    EXPECT_EQ(handshakes, 0);
    // The code arrives percent-encoded with "&" and "=" inside; this one accepted redirect makes
    // the only handshake.
    EXPECT_TRUE(handleFigmaOAuthURL("fablemark://oauth?code=a%26grant_type%3Dx&state=" + current));
    EXPECT_EQ(handshakes, 1);
    // Waits until the token from the exchange is stored and one email-changed notification has
    // been posted.
    ASSERT_TRUE(test::waitFor([&] { return figmaAccessToken() == "acc-1" && emails == 1; }));
    auto requests = api.requests();
    auto exchange = std::find_if(requests.begin(), requests.end(),
                                 [](const test::SeenRequest& r) { return r.path == "/v1/oauth/token"; });
    ASSERT_NE(exchange, requests.end());
    // The code is sent on still encoded, so "grant_type" appears once, as the last parameter after
    // redirect_uri and code.
    EXPECT_EQ(
        exchange->target,
        "/v1/oauth/token?redirect_uri=fablemark%3A%2F%2Foauth&code=a%26grant_type%3Dx&grant_type=authorization_code");
    EXPECT_EQ(figmaRefreshToken(), "ref-1");
    EXPECT_EQ(fetchFigmaAccountEmail(), "d@example.com");
    // Storing the tokens may post more than one token-changed notification, so only a lower bound
    // is checked.
    EXPECT_GE(changes, 1);
    // The same state cannot be used twice.
    EXPECT_TRUE(handleFigmaOAuthURL("fablemark://oauth?code=again&state=" + current));
    EXPECT_EQ(handshakes, 1);

    // Tokens are in the key store (a 0600 file), never in the settings or the log.
    struct stat st {};
    const std::string folder = KeyStore::defaultFolder();
    bool found = false;
    // Looks only at readable files in the key store folder whose path contains "figma".
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        auto text = files::readTextFile(entry.path().string());
        if (!text || entry.path().string().find("figma") == std::string::npos) continue;
        found = true;
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(text->find("acc-1"), std::string::npos);  // values are encoded, not plain
    }
    EXPECT_TRUE(found);
    // The settings file under XDG_CONFIG_HOME must not hold the access token either.
    auto defaults = files::readTextFile(std::string(getenv("XDG_CONFIG_HOME")) + "/fablemark/defaults.json");
    EXPECT_EQ(defaults.value_or("").find("acc-1"), std::string::npos);
    // Ends the capture started before the first sign-in.
    const std::string logs = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logs.find("acc-1"), std::string::npos);
    EXPECT_EQ(logs.find("ref-1"), std::string::npos);

    // Empty strings sign out, and say so.
    changes = 0;
    setFigmaAccessToken(std::string(), std::string());
    EXPECT_FALSE(figmaAccessToken());
    EXPECT_FALSE(figmaRefreshToken());
    EXPECT_EQ(changes, 1);
    // With no token left, the email fetch returns nothing.
    EXPECT_FALSE(fetchFigmaAccountEmail());
    center.removeObserver(t1);
    center.removeObserver(t2);
    center.removeObserver(t3);
}

TEST_F(FigmaAccount, RefreshKeepsTheRefreshToken) {
    // The refresh token travels percent-encoded in the query: "+" becomes %2B and "&" becomes %26.
    api.route("/v1/oauth/refresh", [](const test::SeenRequest& r) {
        EXPECT_EQ(r.target, "/v1/oauth/refresh?refresh_token=r%2Bf%26x");
        return test::Reply{200, R"({"access_token": "acc-2"})"};
    });
    // Signs in with an access token and a refresh token that holds "+" and "&".
    setFigmaAccessToken(std::string("old"), std::string("r+f&x"));
    refreshFigmaAccessToken();
    ASSERT_TRUE(test::waitFor([&] { return figmaAccessToken() == "acc-2"; }));
    // The answer has no refresh_token, so the stored one is kept.
    EXPECT_EQ(figmaRefreshToken(), "r+f&x");
}

TEST_F(FigmaAccount, AStaleEmailIsDropped) {
    // The first account's answer is held back until the designer has signed in again with another token.
    std::atomic<bool> release{false}, firstAnswered{false};
    // Requests with the first token wait for `release`; any other waits until the first has
    // answered, so the old address is produced after the second sign-in and no later than the new
    // one.
    api.route("/v1/me", [&](const test::SeenRequest& r) {
        if (r.header("Authorization") == "Bearer first") {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            firstAnswered = true;
            return test::Reply{200, R"({"email": "old@example.com"})"};
        }
        while (!firstAnswered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return test::Reply{200, R"({"email": "new@example.com"})"};
    });
    // Setting a token starts an account email request, as the wait on the request count shows.
    setFigmaAccessToken(std::string("first"), std::nullopt);
    ASSERT_TRUE(test::waitFor([&] { return api.requestCount("/v1/me") == 1; }));
    setFigmaAccessToken(std::string("second"), std::nullopt);
    ASSERT_TRUE(test::waitFor([&] { return api.requestCount("/v1/me") == 2; }));
    // Lets the first token's request answer now that "second" is the current token.
    release = true;
    // The stored email ends up as the second account's address; the answer for the first token, no
    // longer current, does not remain.
    ASSERT_TRUE(test::waitFor([&] {
        return UserDefaults::standardUserDefaults().objectForKey(kFigmaAccountEmailKey) == Value("new@example.com");
    }));
    EXPECT_EQ(fetchFigmaAccountEmail(), "new@example.com");
    // Without a token and without a cached address nothing is sent.
    setFigmaAccessToken(std::nullopt, std::nullopt);
    EXPECT_FALSE(fetchFigmaAccountEmail());
    // Still two requests: signing out sent none.
    EXPECT_EQ(api.requestCount("/v1/me"), 2u);
}

}  // namespace
}  // namespace fm
