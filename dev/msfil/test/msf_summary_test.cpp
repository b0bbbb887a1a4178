#include <gtest/gtest.h>

#include "msf_test_util.h"
