/*
 * Implements ImportServices by passing each virtual call unchanged to the free function of the
 * Figma account, Sketch bridge or import view controller code. A shell holding the object from
 * makeImportServices therefore reaches the real importers, and a test subclass can override any
 * single method.
 */
#include "importers/ImportServices.h"

#include "importers/FMImportViewController.h"
#include "importers/FigmaAccount.h"
#include "importers/SketchBridge.h"

namespace fm {

std::optional<std::string> ImportServices::figmaAccessToken() { return fm::figmaAccessToken(); }

void ImportServices::setFigmaAccessToken(const std::optional<std::string>& accessToken,
                                         const std::optional<std::string>& refreshToken) {
    fm::setFigmaAccessToken(accessToken, refreshToken);
}

FMImportViewController* ImportServices::showImportSheetFromWindow(QWidget* window, const FMEditControllerPtr& editor,
                                                                  int64_t source) {
    return FMImportViewController::showImportSheetFromWindow(window, editor, source);
}

int64_t ImportServices::lastImportSource() { return fm::lastImportSource(); }

void ImportServices::refreshFigmaAccessToken() { fm::refreshFigmaAccessToken(); }

void ImportServices::updateSketchCompatibility() { fm::updateSketchCompatibility(); }

void ImportServices::showFigmaOAuth() { fm::showFigmaOAuth(); }

// The link goes to the Figma OAuth handler and its answer is returned as is. True means the
// handler took the link as the sign-in redirect.
bool ImportServices::openURL(const std::string& url) { return handleFigmaOAuthURL(url); }

std::shared_ptr<ImportServices> makeImportServices() { return std::make_shared<ImportServices>(); }

}  // namespace fm
