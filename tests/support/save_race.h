#pragma once
// Another program's save landing while this process writes a file. Armed with a path, the next flush (fsync) of a
// temporary of an atomic write of that path (".<name>.fablemark-XXXXXX": written whole, not yet renamed) first runs
// `land`, once. A test program that uses it links tests/support/save_race.cpp, which interposes fsync.
#include <sys/types.h>

#include <functional>
#include <string>

namespace fm::testing {

void landDuringNextWriteOf(const std::string& path, std::function<void()> land);
// Whether it has landed since it was armed, and the inode of the temporary that was being written then.
bool landed();
ino_t temporaryWhenLanded();

}  // namespace fm::testing
