#include <gtest/gtest.h>
TEST(Placeholder, Buildsurl_test) {}
