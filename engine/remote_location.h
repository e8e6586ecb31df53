// Where a product's files lie: a folder path relative to a repository's base
// URL and to the product's folder in the manifest cache, the same path with
// URL separators, and the product's name. A value used by one thread at a
// time.
#ifndef TRELVAN_ENGINE_REMOTE_LOCATION_H_
#define TRELVAN_ENGINE_REMOTE_LOCATION_H_

#include "foundation/wide_string.h"

namespace PatchClient {

class RemoteLocation {
 public:
  // An empty path and URL path, no product name.
  RemoteLocation();
  RemoteLocation(const RemoteLocation& other);
  RemoteLocation& operator=(const RemoteLocation& other);

  // The path becomes the path joined with `name` and a trailing "\" (an
  // empty path gives the name alone); the URL path is the same with "/".
  // The product name stays.
  void Append(const WideString& name);

  // A null text clears the product name.
  void SetProductName(const char16_t* name);

  // Folder path with "\" separators and a trailing "\" (or empty).
  const WideString& GetPath() const { return path_; }
  // The path with "/" separators.
  const WideString& GetUrlPath() const { return urlPath_; }
  // The URL path in UTF-8; never null.
  const char* GetUrlPathUtf8() const;
  // The product name; an empty text when there is none.
  const char16_t* GetProductName() const;

 private:
  WideString path_;
  WideString urlPath_;
  WideString productName_;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_REMOTE_LOCATION_H_
