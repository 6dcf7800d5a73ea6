#pragma once
// Where untitled documents are kept between runs, and the recent-documents list.
//
// An untitled document autosaves to "<XDG data home>/fablemark/Autosave/<UUID>.fmd" (the folder is made with
// mode 0700); the next launch reopens every such file as an untitled document. A document that could not be
// saved to its place as the program ended is there too (or in the spare or the runtime folder), with a note of the
// place it came from beside it ("<UUID>.fmd.origin"). Saving it under a name of the user's choosing removes its
// autosave file and the note.
#include <string>
#include <vector>

namespace fm {

namespace autosave {

std::string folder();
// "<$TMPDIR, else /var/tmp>/fablemark-<uid>/Autosave": where a document goes at the end of the program when
// neither its own place nor the autosave folder takes it (a full disk). It outlives the session and a restart
// (/var/tmp is kept across both). It is used only while it and its parent are this user's alone: newPath gives
// no path there otherwise, and existingFiles passes it by.
std::string spareFolder();
// "<XDG runtime folder>/fablemark/Autosave": the last resort (a tmpfs, emptied at logout). Empty without a runtime
// folder.
std::string runtimeFolder();
enum class Place { Autosave, Spare, Runtime };
// A new, unused autosave path in the folder of that place, the folder made (mode 0700); empty when the place has no
// folder.
std::string newPath(Place place = Place::Autosave);
// The autosave files left by earlier runs in all three folders, oldest first.
std::vector<std::string> existingFiles();
bool isAutosavePath(const std::string& path);

// The place of the titled document whose latest changes the autosave file holds (empty when none was noted).
std::string originOf(const std::string& path);
bool noteOrigin(const std::string& path, const std::string& documentPath);
// Removes the autosave file and its note.
void remove(const std::string& path);

// Removes the temporaries that atomic writes interrupted in an earlier run (a crash, a kill, a power cut) left in
// the program's own folders: settings, keys, autosaves (the spare folder too) and telemetry. Temporaries a running
// write holds stay.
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
