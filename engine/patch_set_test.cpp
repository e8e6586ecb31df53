/*
 * Tests which contents of a PatchSet count as files to patch and when they call for a restart, and
 * how a PatchSetList cursor walks its sets. Loose files and pack entries count, deletes do not.
 */
#include "engine/patch_set.h"

#include <memory>

#include <gtest/gtest.h>

namespace PatchClient {
namespace {

TEST(PatchSetTest, FileCountAndRestart) {
  struct Case {
    bool restartIfPatched;
    size_t looseFiles;
    size_t packEntries;
    size_t deletes;
    bool restart;
  } cases[] = {
      {true, 0, 0, 0, false}, {true, 0, 0, 3, false},  // deletes are no files to patch
      {true, 1, 0, 0, true},  {true, 0, 2, 0, true},  {false, 4, 4, 0, false},
  };
  for (const auto& c : cases) {
    PatchSet set;
    StageInfo stage;
    stage.restartIfPatched = c.restartIfPatched;
    set.setStage(stage);
    set.getLooseFiles().resize(c.looseFiles);
    set.getDeletes().resize(c.deletes);
    if (c.packEntries > 0) {
      // The entries go into the second pack and the first stays empty, so a count that looked at
      // one pack alone would miss them.
      set.getPacks().resize(2);
      set.getPacks()[1].entries.resize(c.packEntries);
    }
    // Filling the set does not raise the flag; it takes updateRestartRequired(), called after the
    // stage and files are in place.
    EXPECT_FALSE(set.getRestartRequired());
    set.updateRestartRequired();
    EXPECT_EQ(set.getFileCount(), c.looseFiles + c.packEntries);
    EXPECT_EQ(set.getRestartRequired(), c.restart);
  }
}

TEST(PatchSetListTest, CursorStopsAtTheEnd) {
  PatchSetList list;
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Next(), nullptr);
  PatchSet* sets[2];
  for (PatchSet*& s : sets) {
    std::unique_ptr<PatchSet> set(new PatchSet());
    s = set.get();
    list.Append(std::move(set));
  }
  EXPECT_EQ(list.First(), sets[0]);
  EXPECT_EQ(list.Next(), sets[1]);
  EXPECT_EQ(list.Next(), nullptr);
  // Calling again past the end still gives null; the cursor does not wrap until First() resets it.
  EXPECT_EQ(list.Next(), nullptr);
  EXPECT_EQ(list.First(), sets[0]);
}

}  // namespace
}  // namespace PatchClient
