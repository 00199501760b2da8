/*
 * Pins how errors carry context and are recognised: wrapping prepends text, while is() finds the
 * original cause by identity through the layers.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/shared_errors.hpp"

namespace pernu {
namespace {

TEST(Error, WrapsWithContext) {
  Error cause = Error::make("404 Not Found");
  Error wrapped = Error::wrap(Error::wrap(cause, "performing request"), "GetDevice");
  EXPECT_EQ(wrapped.text(), "GetDevice: performing request: 404 Not Found");
  EXPECT_TRUE(wrapped.is(cause));
  // Wrapping no error gives no error, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(Error::wrap(Error(), "context"));
}

TEST(Error, SharedValuesCompareByIdentityNotText) {
  // Built separately, so is() must refuse it whatever its text says.
  Error sameText = Error::make("no discovery results");
  EXPECT_FALSE(sameText.is(errors::noDiscoveryResults()));
  EXPECT_TRUE(Error::wrap(errors::noDiscoveryResults(), "GetDevice").is(errors::noDiscoveryResults()));
  EXPECT_FALSE(errors::badRequest().is(errors::noSuchMethod()));
  EXPECT_EQ(errors::unknownOperation().text(), "unknown operation; valid operations are `remove` and `set`");
  EXPECT_TRUE(errors::isTemplateOperation("set"));
  EXPECT_TRUE(errors::isTemplateOperation("remove"));
  EXPECT_FALSE(errors::isTemplateOperation("add"));
}

}  // namespace
}  // namespace pernu
