// Precompiled for every test program. gmock too: a unity batch would otherwise parse it after an earlier source's
// `using namespace` has made a name such as `testing` ambiguous inside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
