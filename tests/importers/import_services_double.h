#pragma once
// A stand-in for the importers as the application shell sees them (ImportServices): records what the shell asked
// for and answers from its fields, so the shell's tests run without Figma, Sketch or a sheet.
#include <optional>
#include <string>
#include <vector>

#include "importers/ImportServices.h"

namespace fm::test {

class ImportServicesDouble : public ImportServices {
public:
    std::optional<std::string> token;
    int64_t lastSource = 0;
    std::vector<std::string> calls;  // "show <source>", "refresh", "compatibility", "sign in", "open <url>"
    bool takesOAuthLinks = true;

    std::optional<std::string> figmaAccessToken() override { return token; }
    void setFigmaAccessToken(const std::optional<std::string>& access, const std::optional<std::string>&) override {
        token = access && !access->empty() ? access : std::nullopt;
        calls.push_back(token ? "set token" : "sign out");
    }
    FMImportViewController* showImportSheetFromWindow(QWidget*, const FMEditControllerPtr&, int64_t source) override {
        calls.push_back("show " + std::to_string(source));
        lastSource = source;
        return nullptr;
    }
    int64_t lastImportSource() override { return lastSource; }
    void refreshFigmaAccessToken() override { calls.push_back("refresh"); }
    void updateSketchCompatibility() override { calls.push_back("compatibility"); }
    void showFigmaOAuth() override { calls.push_back("sign in"); }
    bool openURL(const std::string& url) override {
        calls.push_back("open " + url);
        return takesOAuthLinks && url.rfind("fablemark://oauth", 0) == 0;
    }
};

}  // namespace fm::test
