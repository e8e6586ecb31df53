// Product descriptions: where a product's files are described (its product
// file and the repositories serving it) and which products it depends on;
// the product list a repository offers; the built-in patcher description.
// Threading: values owned by one thread at a time.
#ifndef TRELVAN_ENGINE_PRODUCT_DESCRIPTION_H_
#define TRELVAN_ENGINE_PRODUCT_DESCRIPTION_H_

#include <memory>
#include <string>
#include <vector>

#include "engine/repo_url.h"
#include "engine/utf8_text.h"

class XmlDocument;

namespace PatchClient {

class ProductSpec {
 public:
  ProductSpec() = default;
  // Copying takes only part of a record (see copyFrom), so it is explicit.
  ProductSpec(const ProductSpec&) = delete;
  ProductSpec& operator=(const ProductSpec&) = delete;
  ProductSpec(ProductSpec&&) = default;
  ProductSpec& operator=(ProductSpec&&) = default;

  // Reads the description on the current element: "name", "description",
  // "prodfile" (required, in that order: the texts read before a missing
  // one stay), the "repo" entries of "manifestrepos" (required) and the
  // "product" children of "depends", each read the same way. Texts are
  // replaced, repositories and dependencies appended. False when the
  // document is closed, a required item is missing or a dependency does not
  // read (that dependency is dropped). The cursor is left where it was.
  bool ReadXml(XmlDocument* doc);

  // Writes "name", "description", "prodfile" (a missing text as ""), then
  // one new "repo" per repository in "manifestrepos" and one new "product"
  // per dependency in "depends" (both reused when present) on the current
  // element. False when the document is closed or not writable, or this or
  // any dependency has no manifest repository. The cursor is left on the
  // element.
  bool WriteXml(XmlDocument* doc) const;

  // Replaces the name, description, product file name and manifest
  // repositories with copies of `source`'s. Dependencies stay as they were;
  // the source's are not copied.
  void copyFrom(const ProductSpec& source);

  // Null when missing.
  const char* name() const { return name_.get(); }
  const char* description() const { return description_.get(); }
  const char* productFile() const { return productFile_.get(); }
  void setName(const char* name) { name_.assign(name); }
  void setDescription(const char* description) { description_.assign(description); }
  void setProductFile(const char* productFile) { productFile_.assign(productFile); }

  const RepoList& manifestRepositories() const { return manifestRepositories_; }
  RepoList* mutableManifestRepositories() { return &manifestRepositories_; }

  // Patched before this product, in list order.
  size_t dependencyCount() const { return dependencies_.size(); }
  const ProductSpec& dependency(size_t index) const { return *dependencies_[index]; }
  void addDependency(std::unique_ptr<ProductSpec> dependency) {
    dependencies_.push_back(std::move(dependency));
  }

 private:
  Utf8Text name_;
  Utf8Text description_;
  Utf8Text productFile_;
  RepoList manifestRepositories_;
  std::vector<std::unique_ptr<ProductSpec>> dependencies_;
};

// Appends one record per "prod" child of the current element, in document
// order. An entry that does not read is kept with the fields it has. The
// cursor is left where it was.
void ReadProductList(XmlDocument* doc, std::vector<ProductSpec>* out);

// Moves the cursor to the product list element: the root's first child named
// "productList", else the root itself when it has that name. False,
// cursor unchanged, when there is neither.
bool ToProductList(XmlDocument* doc);

// The built-in patcher description as XML text: root "OstrelMFT" with one
// "product" child for the product "patcher" whose manifest repository is
// `serviceAddress` followed by "/products/patcher/manifest/".
std::string BuiltInPatcherXml(const char* serviceAddress);

// Reads the built-in patcher description into *out (as ProductSpec::ReadXml).
bool ReadBuiltInPatcher(const char* serviceAddress, ProductSpec* out);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PRODUCT_DESCRIPTION_H_
