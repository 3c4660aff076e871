#include "rns/link.h"

#include <gtest/gtest.h>

TEST(LinkTest, Placeholder) { EXPECT_EQ(rns::Link::MDU, 431u); }
