/*
 * Checks that appending names keeps the backslash path and its slash twin in step, and that copies
 * carry all three texts yet stay separate from their source.
 */
#include "engine/remote_location.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/wide_string_printer.h"

namespace PatchClient {
namespace {

TEST(RemoteLocationTest, AppendJoinsWithTrailingSeparator) {
  RemoteLocation location;
  EXPECT_EQ(location.GetPath(), u"");
  EXPECT_STREQ(location.GetUrlPathUtf8(), "");
  location.Append(u"game");
  EXPECT_EQ(location.GetPath(), u"game\\");
  // The path already ends in a separator here, so this join must not put a second one between the
  // names.
  location.Append(u"data");
  EXPECT_EQ(location.GetPath(), u"game\\data\\");
  EXPECT_EQ(location.GetUrlPath(), u"game/data/");
  EXPECT_STREQ(location.GetUrlPathUtf8(), "game/data/");
}

TEST(RemoteLocationTest, CopiesKeepUrlSeparatorsAndProductName) {
  RemoteLocation location;
  location.SetProductName(u"game");
  location.Append(u"packs");
  location.Append(u"sub");
  RemoteLocation copy(location);
  RemoteLocation assigned;
  assigned = location;
  for (const RemoteLocation* l : {&copy, &assigned}) {
    EXPECT_EQ(l->GetPath(), u"packs\\sub\\");
    EXPECT_STREQ(l->GetUrlPathUtf8(), "packs/sub/");
    EXPECT_EQ(std::u16string(l->GetProductName()), u"game");
  }
  // Only the copy loses its name; the source must still answer "game" afterwards.
  copy.SetProductName(nullptr);
  EXPECT_EQ(std::u16string(copy.GetProductName()), u"");
  EXPECT_EQ(std::u16string(location.GetProductName()), u"game");
}

}  // namespace
}  // namespace PatchClient
