/*
 * Runs product records through real XML documents: reading, writing, copying, finding a product
 * list and the built-in description. Many cases use damaged input and check what is left in the
 * record afterwards, because callers keep partly read entries. The cursor position is checked too,
 * since nested reads and writes depend on it.
 */
#include "engine/product_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/xml_document.h"

namespace PatchClient {
namespace {

// Both arguments are pasted in unescaped, so callers supply ready markup and quote attribute
// values with apostrophes.
std::string Product(const std::string& attributes, const std::string& children) {
  return "<product " + attributes + ">" + children + "</product>";
}

// Satisfies the required repository list in the cases that are about something else.
const char kRepos[] = "<manifestrepos><repo url='http://m/'/></manifestrepos>";

// Most rows spoil one required item: texts before it must have been read, and those after it must
// still be null. The empty "ManifestRepos" row succeeds, so the reader asks for the element and
// not for an entry in it.
TEST(ProductSpecRead, RequiredItemsInOrder) {
  // These lengths stand on both sides of the text limit: 511 characters are read whole, while 512
  // fail the read and leave the name null instead of cutting it short.
  const std::string n511(511, 'n'), n512(512, 'n');
  struct Case {
    std::string xml;
    bool ok;
    const char* name;         // null: absent
    const char* description;  // null: absent
  } cases[] = {
      {Product("name='g' description='Game' prodfile='g.prod'", kRepos), true, "g", "Game"},
      {Product("name='" + n511 + "' description='d' prodfile='p'", kRepos), true, n511.c_str(),
       "d"},
      {Product("name='" + n512 + "' description='d' prodfile='p'", kRepos), false, nullptr,
       nullptr},
      {Product("name='g' prodfile='p'", kRepos), false, "g", nullptr},
      {Product("name='g' description='d'", kRepos), false, "g", "d"},
      {Product("name='g' description='d' prodfile='p'", ""), false, "g", "d"},
      // Element names match whole, in any case; attribute names do not.
      {Product("name='g' description='d' prodfile='p'", "<ManifestRepos/>"), true, "g", "d"},
      {Product("name='g' description='d' prodfile='p'", "<manifestreposx/>"), false, "g", "d"},
      {Product("Name='g' description='d' prodfile='p'", kRepos), false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The product is wrapped in a root because ToPath looks for it below the root element.
    XmlDocument doc(("<root>" + c.xml + "</root>").c_str());
    ASSERT_TRUE(doc.ToPath("product")) << c.xml;
    ProductSpec product;
    EXPECT_EQ(product.ReadXml(&doc), c.ok) << c.xml;
    // EXPECT_STREQ accepts null pointers: two nulls are equal, but null and "" are not, so a
    // missing text is told apart from an empty one.
    EXPECT_STREQ(product.name(), c.name) << c.xml;
    EXPECT_STREQ(product.description(), c.description) << c.xml;
    // Holds for the failing rows as well: the cursor is back on the product after an early return.
    EXPECT_STREQ(doc.ElementName(), "product");
  }
}

// The middle entry has no url and must still take index 1, so that "c" stays at index 2. The
// upper-case "REPO" shows that entry names match in any case.
TEST(ProductSpecRead, RepositoriesKeepOrderAndUrlLessEntries) {
  XmlDocument doc(
      "<r><product name='g' description='d' prodfile='p'><manifestrepos>"
      "<repo url='a'/><repo/><REPO url='c'/></manifestrepos></product></r>");
  ASSERT_TRUE(doc.ToPath("product"));
  ProductSpec product;
  ASSERT_TRUE(product.ReadXml(&doc));
  ASSERT_EQ(product.manifestRepositories().size(), 3u);
  EXPECT_STREQ(product.manifestRepositories()[0].url(), "a");
  EXPECT_EQ(product.manifestRepositories()[1].url(), nullptr);
  EXPECT_STREQ(product.manifestRepositories()[2].url(), "c");
}

TEST(ProductSpecRead, DependenciesNestAndABrokenOneFails) {
  // The empty description is present and so satisfies the reader; only a missing attribute fails.
  // This entry has a dependency of its own, which makes the tree two levels deep.
  const std::string dep1 =
      Product("name='d1' description='' prodfile='d1.prod'",
              std::string(kRepos) + "<depends>" +
                  Product("name='d1a' description='' prodfile='x'", kRepos) + "</depends>");
  const std::string dep2 = Product("name='d2' description='' prodfile='d2.prod'", kRepos);
  XmlDocument doc(("<r>" +
                   Product("name='g' description='d' prodfile='p'",
                           std::string(kRepos) + "<depends>" + dep1 + dep2 + "</depends>") +
                   "</r>")
                      .c_str());
  ASSERT_TRUE(doc.ToPath("product"));
  ProductSpec product;
  ASSERT_TRUE(product.ReadXml(&doc));
  ASSERT_EQ(product.dependencyCount(), 2u);
  EXPECT_STREQ(product.dependency(0).name(), "d1");
  EXPECT_STREQ(product.dependency(1).name(), "d2");
  ASSERT_EQ(product.dependency(0).dependencyCount(), 1u);
  EXPECT_STREQ(product.dependency(0).dependency(0).name(), "d1a");

  // The second entry has a name but no description, so its read fails and the failure passes up to
  // the parent.
  XmlDocument broken(
      ("<r>" +
       Product("name='g' description='d' prodfile='p'",
               std::string(kRepos) + "<depends>" + dep2 + "<product name='bad'/></depends>") +
       "</r>")
          .c_str());
  ASSERT_TRUE(broken.ToPath("product"));
  ProductSpec partial;
  EXPECT_FALSE(partial.ReadXml(&broken));
  // The entry that was read before the broken one is kept, and the broken one is not added.
  EXPECT_EQ(partial.dependencyCount(), 1u);
}

// Writes into a different document and reads from that, so a mistake in the nesting of elements
// shows up as missing or misplaced records.
TEST(ProductSpecWrite, DependsSurviveWriteAndReadBack) {
  XmlDocument source(
      "<r><product name='g' description='Game &amp; more' prodfile='g.prod'>"
      "<manifestrepos><repo url='http://a/'/><repo url='http://b/'/></manifestrepos><depends>"
      "<product name='d1' description='x' prodfile='d1.prod'><manifestrepos><repo url='u1'/>"
      "</manifestrepos></product>"
      "<product name='d2' description='y' prodfile='d2.prod'><manifestrepos><repo url='u2'/>"
      "</manifestrepos></product></depends></product></r>");
  ASSERT_TRUE(source.ToPath("product"));
  ProductSpec product;
  ASSERT_TRUE(product.ReadXml(&source));

  XmlDocument out("<PatchConfig/>");
  out.SetWritable();
  // The element is called "Product" here and "product" in the source: both methods work on the
  // current element and do not look at its name.
  ASSERT_TRUE(out.CreatePath("Product", false));
  ASSERT_TRUE(product.WriteXml(&out));
  // With the cursor back on the element, the read below can start without searching for it.
  EXPECT_STREQ(out.ElementName(), "Product");

  ProductSpec back;
  ASSERT_TRUE(back.ReadXml(&out));
  EXPECT_STREQ(back.name(), "g");
  // The entity is decoded on reading, encoded on writing and decoded again, so it must come back
  // as a single "&".
  EXPECT_STREQ(back.description(), "Game & more");
  EXPECT_STREQ(back.productFile(), "g.prod");
  ASSERT_EQ(back.manifestRepositories().size(), 2u);
  EXPECT_STREQ(back.manifestRepositories()[1].url(), "http://b/");
  ASSERT_EQ(back.dependencyCount(), 2u);
  EXPECT_STREQ(back.dependency(0).name(), "d1");
  EXPECT_STREQ(back.dependency(1).productFile(), "d2.prod");
  // A repository written at the wrong level would change this count.
  ASSERT_EQ(back.dependency(1).manifestRepositories().size(), 1u);
  EXPECT_STREQ(back.dependency(1).manifestRepositories()[0].url(), "u2");
}

TEST(ProductSpecWrite, RefusesWithoutRepositoriesOrWritableDocument) {
  ProductSpec product;
  product.setName("g");
  XmlDocument out("<r/>");
  EXPECT_FALSE(product.WriteXml(&out));  // not writable
  out.SetWritable();
  EXPECT_FALSE(product.WriteXml(&out));  // no manifest repository

  // The parent has a repository, so only its dependency can cause the refusal. The missing
  // description and product file do not matter, as they are written as "".
  ProductSpec parent;
  parent.setName("p");
  parent.mutableManifestRepositories()->push_back(RepoUrl("u"));
  parent.addDependency(std::unique_ptr<ProductSpec>(new ProductSpec()));
  EXPECT_FALSE(parent.WriteXml(&out));  // its dependency has none
}

// The target starts with old data of each kind, to tell the fields that are replaced from those
// that stay.
TEST(ProductSpecCopy, TakesTextsAndRepositoriesButNotDependencies) {
  ProductSpec source;
  source.setName("s");
  source.setProductFile("s.prod");
  source.mutableManifestRepositories()->push_back(RepoUrl("a"));
  source.addDependency(std::unique_ptr<ProductSpec>(new ProductSpec()));
  ProductSpec target;
  target.setDescription("old");
  target.mutableManifestRepositories()->push_back(RepoUrl("old"));
  target.addDependency(std::unique_ptr<ProductSpec>(new ProductSpec()));
  target.addDependency(std::unique_ptr<ProductSpec>(new ProductSpec()));
  target.copyFrom(source);
  EXPECT_STREQ(target.name(), "s");
  // A text missing in the source clears the target's text; "old" does not survive.
  EXPECT_EQ(target.description(), nullptr);
  ASSERT_EQ(target.manifestRepositories().size(), 1u);
  EXPECT_STREQ(target.manifestRepositories()[0].url(), "a");
  // The target's own two remain: one would mean that the source's replaced them, three that it was
  // added.
  EXPECT_EQ(target.dependencyCount(), 2u);
}

TEST(ProductList, FoundAsRootOrChildOfRoot) {
  // The second entry lacks its description, stands after an unrelated element and is written in
  // upper case. The third shows that the walk goes on after an entry that failed to read.
  const std::string entries = "<prod name='a' description='A' prodfile='a.prod'>" +
                              std::string(kRepos) +
                              "</prod>"
                              "<other/>"
                              "<PROD name='b' prodfile='b.prod'>" +
                              std::string(kRepos) +
                              "</PROD>"
                              "<prod name='c' description='C' prodfile='c.prod'>" +
                              std::string(kRepos) + "</prod>";
  // The list is a child of the root in the first text and the root itself in the second, where the
  // name also differs in case.
  const std::string documents[] = {
      "<root><productList>" + entries + "</productList></root>",
      "<productlist>" + entries + "</productlist>",
  };
  for (const std::string& text : documents) {
    XmlDocument doc(text.c_str());
    ASSERT_TRUE(ToProductList(&doc)) << text;
    std::vector<ProductSpec> list;
    ReadProductList(&doc, &list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0].name(), "a");
    EXPECT_STREQ(list[1].name(), "b");
    EXPECT_EQ(list[1].description(), nullptr);  // kept with what it has
    EXPECT_EQ(list[1].productFile(), nullptr);  // reading stopped at the missing text
    EXPECT_STREQ(list[2].description(), "C");
  }
  XmlDocument none("<root><products/></root>");
  EXPECT_FALSE(ToProductList(&none));
  EXPECT_STREQ(none.ElementName(), "root");
}

TEST(BuiltInPatcher, DescribesThePatcherProduct) {
  ProductSpec product;
  // The address has no slash at the end, because the appended path begins with one.
  ASSERT_TRUE(ReadBuiltInPatcher("http://patch.example:8080", &product));
  EXPECT_STREQ(product.name(), "patcher");
  EXPECT_STREQ(product.description(), "BraskOstrel Patch Client");
  EXPECT_STREQ(product.productFile(), "patcher.prod");
  ASSERT_EQ(product.manifestRepositories().size(), 1u);
  EXPECT_STREQ(product.manifestRepositories()[0].url(),
               "http://patch.example:8080/products/patcher/manifest/");
  // An address with markup characters still gives a readable description.
  ProductSpec odd;
  // Quotes, ampersand and angle brackets are escaped when the text is composed and decoded by the
  // parser, so the url comes back as it was given.
  ASSERT_TRUE(ReadBuiltInPatcher("http://a/?x=\"1\"&y=<2>", &odd));
  EXPECT_STREQ(odd.manifestRepositories()[0].url(),
               "http://a/?x=\"1\"&y=<2>/products/patcher/manifest/");
}

}  // namespace
}  // namespace PatchClient
