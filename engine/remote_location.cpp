#include "engine/remote_location.h"

#include "foundation/file_system.h"

namespace PatchClient {

RemoteLocation::RemoteLocation() : path_(u""), urlPath_(u"") {}

RemoteLocation::RemoteLocation(const RemoteLocation& other)
    : path_(other.path_), urlPath_(other.urlPath_), productName_(other.productName_) {}

RemoteLocation& RemoteLocation::operator=(const RemoteLocation& other) {
  // The URL path comes from the source's URL path: taken from its "\" path
  // it would put backslashes into repository URLs.
  path_ = other.path_;
  urlPath_ = other.urlPath_;
  productName_ = other.productName_;
  return *this;
}

void RemoteLocation::Append(const WideString& name) {
  AppendDirPath(&path_, name);
  urlPath_ = path_;
  urlPath_.Replace(u'\\', u'/');
}

void RemoteLocation::SetProductName(const char16_t* name) { productName_ = name; }

const char* RemoteLocation::GetUrlPathUtf8() const {
  const char* text = urlPath_.Utf8();
  return text == nullptr ? "" : text;
}

const char16_t* RemoteLocation::GetProductName() const {
  return productName_.IsEmpty() ? u"" : productName_.Text();
}

}  // namespace PatchClient
