// Export script "SketchImport102", run inside Sketch by the import sheet's bridge with the call line
//   exportDirect(<export folder as a JSON string>, <scale>, <only selection 0 or 1>, <document index>);
// It is to write "data.json" and the layer images into the export folder and post the progress notification.
// Sketch does not run on this system, so this script is a stub: it keeps the entry point and answers an error.
function exportDirect(exportFolder, scale, onlySelection, documentIndex) {
  return "error: the Sketch export is not available in this build (SketchImport102 is a stub)";
}
