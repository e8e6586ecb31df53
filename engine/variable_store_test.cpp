/*
 * Checks the variable store through its interface: folding and order of names, null against empty
 * values, index bounds, the snapshot, and reads racing with writes. Each test makes its own store
 * through the factory, so no variables carry over from one test to the next.
 */
#include "engine/variable_store.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wide_string_printer.h"

namespace PatchClient {
namespace {

std::unique_ptr<iVariableStore> NewStore() {
  return std::unique_ptr<iVariableStore>(CreateVariableStore());
}

TEST(VariableStoreTest, NamesMatchCaseInsensitivelyAndListLowerCased) {
  auto store = NewStore();
  ASSERT_NE(store, nullptr);
  store->set(u"A.B", u"1");
  EXPECT_EQ(store->get(u"a.b"), u"1");
  // Folds to the same key as "A.B", so the value is replaced and the count stays 1.
  store->set(u"a.B", u"2");
  EXPECT_EQ(store->count(), 1);
  EXPECT_EQ(store->get(u"A.b"), u"2");
  WideString name, value;
  ASSERT_TRUE(store->getAt(0, &name, &value));
  EXPECT_EQ(name, u"a.b");
  EXPECT_EQ(value, u"2");
}

TEST(VariableStoreTest, OnlyAsciiLettersFold) {
  auto store = NewStore();
  store->set(u"\u00C4", u"upper");
  // U+00C4 and U+00E4 are a case pair outside A-Z, so they remain two separate names.
  EXPECT_TRUE(store->get(u"\u00E4").IsEmpty());
  EXPECT_EQ(store->get(u"\u00C4"), u"upper");
}

TEST(VariableStoreTest, OrderedByUtf16Units) {
  auto store = NewStore();
  // Inserted out of order; '_' (0x5F) sorts after '.' (0x2E), and a unit
  // above 0x7FFF must not sort as negative.
  const char16_t* names[] = {u"b.a", u"a_b", u"\uFF21", u"a.z", u"A.B"};
  for (const char16_t* n : names) store->set(n, u"x");
  // "A.B" is listed folded, while U+FF21, the fullwidth capital A, comes back as it was set.
  const char16_t* expected[] = {u"a.b", u"a.z", u"a_b", u"b.a", u"\uFF21"};
  ASSERT_EQ(store->count(), 5);
  for (unsigned i = 0; i < 5; ++i) {
    WideString name;
    ASSERT_TRUE(store->getAt(i, &name, nullptr));
    EXPECT_EQ(name, expected[i]) << i;
  }
}

TEST(VariableStoreTest, NullAndEmptyValues) {
  auto store = NewStore();
  store->set(u"empty", u"");
  store->set(u"none", nullptr);
  EXPECT_EQ(store->count(), 2);
  WideString empty = store->get(u"empty");
  // IsEmpty is true only for a missing text; a stored "" has a text of length 0.
  EXPECT_FALSE(empty.IsEmpty());
  EXPECT_EQ(empty.Length(), 0);
  EXPECT_TRUE(store->get(u"none").IsEmpty());
  EXPECT_TRUE(store->get(u"missing").IsEmpty());
  WideString name, value(u"keep");
  // "empty" sorts before "none", so index 1 is the null value, which must overwrite "keep".
  ASSERT_TRUE(store->getAt(1, &name, &value));
  EXPECT_EQ(name, u"none");
  EXPECT_TRUE(value.IsEmpty());
}

TEST(VariableStoreTest, GetAtOutOfRangeLeavesOutputs) {
  auto store = NewStore();
  store->set(u"a", u"1");
  // 1 is the first index past the single entry; -1 becomes the largest unsigned value, which a
  // signed comparison would let through as below the count.
  for (unsigned index : {1u, static_cast<unsigned>(-1)}) {
    WideString name(u"n"), value(u"v");
    EXPECT_FALSE(store->getAt(index, &name, &value));
    EXPECT_EQ(name, u"n");
    EXPECT_EQ(value, u"v");
  }
}

TEST(VariableStoreTest, CopyVariablesTakesEveryPairInOrder) {
  auto store = NewStore();
  store->set(u"Z", u"26");
  store->set(u"a", u"1");
  std::vector<std::pair<WideString, WideString>> all;
  all.emplace_back(u"stale", u"x");
  CopyVariables(store.get(), &all);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, u"a");
  EXPECT_EQ(all[1].first, u"z");
  EXPECT_EQ(all[1].second, u"26");
}

// A value read while another thread replaces it must stay whole: get hands
// out a copy, never the store's own text.
TEST(VariableStoreTest, ConcurrentSetAndGet) {
  auto store = NewStore();
  // The two texts differ in letter and length, so a mixed or cut-off read equals neither.
  const std::u16string a(200, u'a');
  const std::u16string b(300, u'b');
  store->set(u"shared", a.c_str());
  std::atomic<bool> stop(false);
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // Even i writes b and odd i writes a, so each write changes the value that the reader may be
      // copying.
      store->set(u"shared", (i & 1) ? a.c_str() : b.c_str());
      store->set(u"other", nullptr);
    }
    stop = true;
  });
  int reads = 0;
  // At least 100 reads run even if the writer finishes first.
  while (!stop || reads < 100) {
    WideString v = store->get(u"SHARED");
    ASSERT_FALSE(v.IsEmpty());
    std::u16string text(v.Text());
    ASSERT_TRUE(text == a || text == b);
    WideString name, value;
    // The results of this walk and the snapshot below are not compared; they read the map while
    // the writer inserts "other" and replaces values.
    store->getAt(0, &name, &value);
    std::vector<std::pair<WideString, WideString>> all;
    CopyVariables(store.get(), &all);
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace PatchClient
