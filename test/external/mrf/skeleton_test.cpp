/*
 * Checks that a data cost built from an array reports kind 1.
 */
#include "mrf.h"
#include <gtest/gtest.h>
TEST(Skeleton, Works) { double d[1] = {0}; mrfLib::DataCost c(d); EXPECT_EQ(c.m_kind, 1); }
