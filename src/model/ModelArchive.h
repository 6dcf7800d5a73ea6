#pragma once
// The keyed-archive registration of the whole model and the classes a model archive may hold.
#include <set>
#include <string>

namespace fm {

// Registers every model class (layers, curves, animation infos, media assets, screens, prototypes, events,
// drivers, keyframes) with the keyed unarchiver. Safe to call many times and from any thread; the work is done
// once.
void registerModelArchiveClasses();

// The nine model classes of a document archive, by archive name.
const std::set<std::string>& modelClassNames();
// Everything a model archive may hold: the nine model classes and the value classes they use (arrays,
// dictionaries, strings, numbers, data, dates, URLs, UUIDs, sets). The allow-list for decoding documents.
const std::set<std::string>& modelArchiveAllowedClasses();

}  // namespace fm
