/*
 * Keeps a private deep copy of a product list and hands out texts and whole records by index.
 * CopyProductSpec does the copying in both directions, into the array and out of it, so neither
 * side shares records with the other.
 */
#include "engine/product_list.h"

#include <memory>

namespace PatchClient {

void CopyProductSpec(const ProductSpec& source, ProductSpec* target) {
  // copyFrom leaves the dependencies out; a product selected from the list
  // would lose them, in the engine and in the saved configuration.
  ProductSpec copy;
  // The copy is finished before *target changes, so `source` may be *target itself or one of its
  // dependencies.
  copy.copyFrom(source);
  for (size_t i = 0; i < source.dependencyCount(); ++i) {
    std::unique_ptr<ProductSpec> dependency(new ProductSpec());
    CopyProductSpec(source.dependency(i), dependency.get());
    copy.addDependency(std::move(dependency));
  }
  *target = std::move(copy);
}

ProductArray::ProductArray() {}

ProductArray::~ProductArray() {}

void ProductArray::fill(const std::vector<ProductSpec>& products) {
  // Texts handed out by the getters go with the old records.
  products_.clear();
  // Records cannot be copy-assigned, so empty ones are made first and then filled in place.
  products_.resize(products.size());
  for (size_t i = 0; i < products.size(); ++i) CopyProductSpec(products[i], &products_[i]);
}

int ProductArray::getCount() { return static_cast<int>(products_.size()); }

const ProductSpec* ProductArray::at(int index) const {
  // With two entries, 0 and 1 pass, while -1 and 2 give null.
  if (index < 0 || static_cast<size_t>(index) >= products_.size()) return nullptr;
  return &products_[static_cast<size_t>(index)];
}

const char* ProductArray::getName(int index) {
  const ProductSpec* product = at(index);
  return product == nullptr ? nullptr : product->name();
}

const char* ProductArray::getDescription(int index) {
  const ProductSpec* product = at(index);
  return product == nullptr ? nullptr : product->description();
}

const char* ProductArray::getProdFile(int index) {
  const ProductSpec* product = at(index);
  return product == nullptr ? nullptr : product->productFile();
}

bool ProductArray::getProduct(int index, ProductSpec* out) const {
  const ProductSpec* product = at(index);
  if (product == nullptr) return false;
  CopyProductSpec(*product, out);
  return true;
}

}  // namespace PatchClient
