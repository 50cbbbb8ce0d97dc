/*
 * Checks that the registry holds one shared object per type: a lookup before registration gives a
 * null pointer, and a second put of the same type returns an error and leaves the first object in
 * place.
 */
#include <gtest/gtest.h>

#include "shell/state_registry.h"

namespace {
struct Alpha {
  int value = 1;
};
struct Beta {};
}  // namespace

TEST(StateRegistry, RegistersEachTypeOnceAndLooksUpByType) {
  shell::StateRegistry registry;
  EXPECT_EQ(registry.get<Alpha>(), nullptr);  // missing type: nothing, not an error
  ASSERT_TRUE(registry.put(std::make_shared<Alpha>(Alpha{7})).has_value());
  auto again = registry.put(std::make_shared<Alpha>(Alpha{8}));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("already managed"), std::string::npos);
  EXPECT_EQ(registry.get<Alpha>()->value, 7);  // the first registration stays
  EXPECT_EQ(registry.get<Beta>(), nullptr);
}
