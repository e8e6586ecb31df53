// The read-only list of products the engine offers the application when no
// main product is configured, and the copy of a product description that
// keeps its dependencies. The list is made once and then only read, so it
// may be read from any thread without a lock.
#ifndef TRELVAN_ENGINE_PRODUCT_LIST_H_
#define TRELVAN_ENGINE_PRODUCT_LIST_H_

#include <vector>

#include "engine/product_description.h"

namespace PatchClient {

class iProductList {
 public:
  virtual ~iProductList() {}

  virtual int getCount() = 0;
  // UTF-8 texts owned by the list, valid while it lives. Null when the index
  // is negative or not below the count, or when the entry lacked the text.
  virtual const char* getName(int index) = 0;
  virtual const char* getDescription(int index) = 0;
  virtual const char* getProdFile(int index) = 0;
};

// Makes *target a full copy of `source`: its texts, manifest repositories
// and dependencies (recursively); whatever *target held before is dropped.
void CopyProductSpec(const ProductSpec& source, ProductSpec* target);

// The engine's product list: a copy of each entry of a product list.
class ProductArray : public iProductList {
 public:
  ProductArray();
  ~ProductArray() override;
  ProductArray(const ProductArray&) = delete;
  ProductArray& operator=(const ProductArray&) = delete;

  // Replaces the array with full copies of `products`, in their order.
  void fill(const std::vector<ProductSpec>& products);

  int getCount() override;
  const char* getName(int index) override;
  const char* getDescription(int index) override;
  const char* getProdFile(int index) override;

  // Makes *out a full copy of the entry at `index` (dependencies
  // included) and returns true; false, *out unchanged, when the index is
  // out of range.
  bool getProduct(int index, ProductSpec* out) const;

 private:
  const ProductSpec* at(int index) const;

  std::vector<ProductSpec> products_;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_PRODUCT_LIST_H_
