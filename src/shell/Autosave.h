#pragma once
// Where untitled documents are kept between runs, and the recent-documents list.
//
// An untitled document autosaves to "<XDG data home>/fablemark/Autosave/<UUID>.fmd" (the folder is made with
// mode 0700); the next launch reopens every such file as an untitled document. Saving it under a name of the
// user's choosing removes its autosave file.
#include <string>
#include <vector>

namespace fm {

namespace autosave {

std::string folder();
// A new, unused autosave path.
std::string newPath();
// The autosave files left by earlier runs, oldest first.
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
