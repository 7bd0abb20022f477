#include <gtest/gtest.h>
TEST(Placeholder, Buildsjson_corpus_test) {}
