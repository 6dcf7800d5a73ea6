// Precompiled for every target (cmake/Fablemark.cmake): the standard headers most sources include. Only
// headers from outside the project belong here, so that a change of ours never rebuilds a precompiled header.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
