// Precompiled for every test program.
#include <gtest/gtest.h>
