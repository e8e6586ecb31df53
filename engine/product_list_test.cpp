/*
 * Fills the array from a parsed list and checks its texts, its index limits and the copying of a
 * selected product. The selection is followed into a configuration that is saved and read again,
 * where lost or doubled dependencies would show.
 */
#include "engine/product_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/patch_config.h"
#include "foundation/xml_document.h"
#include "tests/support/scratch_dir.h"

namespace PatchClient {
namespace {

// "game" is complete and has two dependencies. "demo" lacks its description, so its product file
// is not read either.
const char kList[] =
    "<root><productList>"
    "<prod name=\"game\" description=\"The game\" prodfile=\"game.prod\">"
    "<manifestrepos><repo url=\"http://a/game/\"/></manifestrepos>"
    "<depends>"
    "<product name=\"base\" description=\"b\" prodfile=\"base.prod\">"
    "<manifestrepos><repo url=\"http://a/base/\"/></manifestrepos></product>"
    "<product name=\"extra\" description=\"e\" prodfile=\"extra.prod\">"
    "<manifestrepos><repo url=\"http://a/extra/\"/></manifestrepos></product>"
    "</depends></prod>"
    "<prod name=\"demo\" prodfile=\"demo.prod\"/>"
    "</productList></root>";

// The document and the vector end with this function, so later checks read the array's own copies.
// A failed ASSERT leaves only this helper, not the test that called it.
void ReadList(ProductArray* array) {
  XmlDocument document(kList);
  ASSERT_TRUE(ToProductList(&document));
  std::vector<ProductSpec> products;
  ReadProductList(&document, &products);
  ASSERT_EQ(products.size(), 2u);
  array->fill(products);
}

TEST(ProductArrayTest, TextsAndRanges) {
  ProductArray array;
  ReadList(&array);
  ASSERT_EQ(array.getCount(), 2);
  EXPECT_STREQ(array.getName(0), "game");
  EXPECT_STREQ(array.getDescription(0), "The game");
  // The entry lacked a description, so its read stopped there.
  EXPECT_STREQ(array.getName(1), "demo");
  EXPECT_EQ(array.getDescription(1), nullptr);
  EXPECT_EQ(array.getProdFile(1), nullptr);
  // The nearest indexes outside the two entries, one on each side.
  for (int index : {-1, 2}) {
    EXPECT_EQ(array.getName(index), nullptr) << index;
    EXPECT_EQ(array.getDescription(index), nullptr) << index;
    EXPECT_EQ(array.getProdFile(index), nullptr) << index;
    ProductSpec product;
    EXPECT_FALSE(array.getProduct(index, &product));
  }
  // An empty fill must drop the old entries, so index 0 is out of range from here on.
  array.fill({});
  EXPECT_EQ(array.getCount(), 0);
  EXPECT_EQ(array.getName(0), nullptr);
}

TEST(ProductArrayTest, SelectedProductKeepsItsDependencies) {
  ProductArray array;
  ReadList(&array);
  PatchConfig config;
  // The record is written straight into the configuration through the reference.
  ASSERT_TRUE(array.getProduct(0, &config.GetMainProduct()));
  const ProductSpec& selected = config.GetMainProduct();
  EXPECT_STREQ(selected.productFile(), "game.prod");
  ASSERT_EQ(selected.manifestRepositories().size(), 1u);
  ASSERT_EQ(selected.dependencyCount(), 2u);
  EXPECT_STREQ(selected.dependency(0).name(), "base");
  EXPECT_STREQ(selected.dependency(1).manifestRepositories()[0].url(), "http://a/extra/");

  // Selecting again replaces the record instead of piling up dependencies.
  ASSERT_TRUE(array.getProduct(0, &config.GetMainProduct()));
  EXPECT_EQ(config.GetMainProduct().dependencyCount(), 2u);

  testing_support::ScratchDir dir;
  std::string path = dir.Path("patch.cfg");
  ASSERT_TRUE(config.Save(path.c_str()));
  PatchConfig reread;
  std::string saved = testing_support::ScratchDir::ReadFile(path);
  ASSERT_TRUE(reread.ReadFromString(saved.c_str())) << saved;
  // Both dependencies must also come through the saved file, not only through the copy in memory.
  ASSERT_EQ(reread.GetMainProduct().dependencyCount(), 2u) << saved;
  EXPECT_STREQ(reread.GetMainProduct().dependency(1).name(), "extra");
}

}  // namespace
}  // namespace PatchClient
