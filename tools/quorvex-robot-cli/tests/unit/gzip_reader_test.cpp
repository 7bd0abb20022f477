#include <gtest/gtest.h>
TEST(Placeholder, Buildsgzip_reader_test) {}
