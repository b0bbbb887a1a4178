#include <gtest/gtest.h>

#include "mtl_test_util.h"
