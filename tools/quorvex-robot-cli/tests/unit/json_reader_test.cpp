#include <gtest/gtest.h>
TEST(Placeholder, Buildsjson_reader_test) {}
