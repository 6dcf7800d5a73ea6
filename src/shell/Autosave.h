#pragma once
// Where untitled documents are kept between runs, and the recent-documents list.
//
// An untitled document autosaves to "<XDG data home>/fablemark/Autosave/<UUID>.fmd" (the folder is made with
// mode 0700); the next launch reopens every such file as an untitled document. A document that could not be
// saved to its place as the program ended is there too (or in the runtime folder's counterpart). Saving it under a name of the
// user's choosing removes its autosave file.
#include <string>
#include <vector>

namespace fm {

namespace autosave {

std::string folder();
// "<XDG runtime folder>/fablemark/Autosave": where a document goes at the end of the program when neither its own
// place nor the autosave folder takes it (a full disk). Empty without a runtime folder.
std::string runtimeFolder();
// A new, unused autosave path in the autosave folder (or the runtime one), the folder made (mode 0700); empty
// when there is no runtime folder.
std::string newPath(bool inRuntimeFolder = false);
// The autosave files left by earlier runs in both folders, oldest first.
std::vector<std::string> existingFiles();
bool isAutosavePath(const std::string& path);

// Removes the temporaries that atomic writes interrupted in an earlier run (a crash, a kill, a power cut) left in
// the program's own folders: settings, keys, autosaves and telemetry. Temporaries a running write holds stay.
void removeStaleTemporaryFiles();

}  // namespace autosave

namespace recentDocuments {

inline constexpr std::size_t kMaximumCount = 10;
// The user default that holds the list (absolute paths, most recent first).
inline constexpr const char* kDefaultsKey = "RecentDocuments";

std::vector<std::string> list();
// Puts the path first (removing an earlier entry of it), keeping at most kMaximumCount.
void note(const std::string& path);
void remove(const std::string& path);
void clear();

}  // namespace recentDocuments

}  // namespace fm
