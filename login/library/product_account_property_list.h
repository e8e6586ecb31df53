// The product account properties of a GETPRODUCTACCOUNTPROPERTYLIST reply
// (id and value pairs the login module turns into variables), behind the
// read-only interfaces the caller's callback is handed (valid only during
// that call).
// Threading: filled by the reply's parser, read afterwards; no locks.
#ifndef TRELVAN_LOGIN_LIBRARY_PRODUCT_ACCOUNT_PROPERTY_LIST_H_
#define TRELVAN_LOGIN_LIBRARY_PRODUCT_ACCOUNT_PROPERTY_LIST_H_

#include <cstdint>
#include <vector>

#include "login/library/login_library_object.h"

namespace DataIO {
class iDataSerializer;
}

class IProductAccountProperty {
 public:
  virtual ~IProductAccountProperty() = default;
  virtual uint16_t GetId() const = 0;
  virtual uint32_t GetValue() const = 0;
};

class IProductAccountPropertyList {
 public:
  virtual ~IProductAccountPropertyList() = default;
  virtual uint32_t GetCount() const = 0;
  // Null when `index` is not below the count.
  virtual const IProductAccountProperty* GetProperty(uint32_t index) const = 0;
};

class ProductAccountProperty : public IProductAccountProperty {
 public:
  ProductAccountProperty() = default;
  ProductAccountProperty(uint16_t id, uint32_t value) : id_(id), value_(value) {}

  uint16_t GetId() const override { return id_; }
  uint32_t GetValue() const override { return value_; }

 private:
  uint16_t id_ = 0;
  uint32_t value_ = 0;
};

class ProductAccountPropertyList : public LoginLibraryObject, public IProductAccountPropertyList {
 public:
  ProductAccountPropertyList() = default;
  // Copies every property.
  ProductAccountPropertyList(const ProductAccountPropertyList&) = default;
  ProductAccountPropertyList& operator=(const ProductAccountPropertyList&) = default;

  // Reads the 32-bit property count and that many id/value records,
  // appending one at a time. False at the first read that fails or when the
  // serializer reports an error; the properties read so far stay.
  bool Parse(DataIO::iDataSerializer* serializer);

  uint32_t GetCount() const override { return static_cast<uint32_t>(properties_.size()); }
  const IProductAccountProperty* GetProperty(uint32_t index) const override;

 private:
  std::vector<ProductAccountProperty> properties_;
};

#endif  // TRELVAN_LOGIN_LIBRARY_PRODUCT_ACCOUNT_PROPERTY_LIST_H_
