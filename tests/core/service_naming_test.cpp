#include "core/service_naming.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace pernu::testing_naming {

struct statusPoller {
  int unused = 0;
};
struct eventPoller {
  int unused = 0;
};

TEST(ServiceNaming, TypeNameDropsNamespacesAndPointers) {
  statusPoller p;
  EXPECT_EQ(typeName(p), "statusPoller");
  EXPECT_EQ(typeName(typeid(&p)), "statusPoller");
}

TEST(ServiceNaming, ShortNameOnlyForTheOneInstanceSeenBefore) {
  auto address = [](const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return std::string(buf);
  };
  eventPoller first, second;
  // Named the first time: not named before, so the address form.
  EXPECT_EQ(nameOf(first), "[eventPoller@" + address(&first) + "]");
  // Named again while it is the only one: the short form.
  EXPECT_EQ(nameOf(first), "[eventPoller]");
  // A second instance makes every later name carry the address.
  EXPECT_EQ(nameOf(second), "[eventPoller@" + address(&second) + "]");
  EXPECT_EQ(nameOf(first), "[eventPoller@" + address(&first) + "]");
  EXPECT_EQ(nameOf(second), "[eventPoller@" + address(&second) + "]");
}

}  // namespace pernu::testing_naming
