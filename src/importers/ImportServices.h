#pragma once
// What the application shell asks of the importers: the Figma account, the import sheet, the start-up requests and
// the "fablemark://oauth" link. The shell holds one ImportServices (tests of the shell give a fake).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "editing/FMEditController.h"

class QWidget;

namespace fm {

class FMImportViewController;

class ImportServices {
public:
    virtual ~ImportServices() = default;
    virtual std::optional<std::string> figmaAccessToken();
    // Stores both tokens, or signs out when given none.
    virtual void setFigmaAccessToken(const std::optional<std::string>& accessToken,
                                     const std::optional<std::string>& refreshToken);
    virtual FMImportViewController* showImportSheetFromWindow(QWidget* window, const FMEditControllerPtr& editor,
                                                              int64_t source);
    virtual int64_t lastImportSource();
    // Start-up: refresh the Figma token, update the Sketch compatibility table.
    virtual void refreshFigmaAccessToken();
    virtual void updateSketchCompatibility();
    // The sign-in page; its redirect comes back as a "fablemark://oauth" link.
    virtual void showFigmaOAuth();
    // A link the application was asked to open: answers whether it was the sign-in redirect (taken here).
    virtual bool openURL(const std::string& url);
};

// The services over the real importers.
std::shared_ptr<ImportServices> makeImportServices();

}  // namespace fm
