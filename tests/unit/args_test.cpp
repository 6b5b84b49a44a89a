#include <gtest/gtest.h>

#include "cli/args.h"

TEST(ArgsTest, Placeholder) { EXPECT_FALSE(tamsel::parseArgs({"prog"}).has_value()); }
