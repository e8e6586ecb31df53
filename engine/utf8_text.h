// A UTF-8 text field of the engine's XML records that tells a missing text
// (null) from an empty one, as the records' readers and callers need.
// Threading: a value owned by one thread at a time.
#ifndef TRELVAN_ENGINE_UTF8_TEXT_H_
#define TRELVAN_ENGINE_UTF8_TEXT_H_

#include <string>

namespace PatchClient {

class Utf8Text {
 public:
  Utf8Text() = default;
  // A null `text` gives no text.
  explicit Utf8Text(const char* text) { assign(text); }

  // The text, or null when there is none. Valid until the field changes.
  const char* get() const { return present_ ? value_.c_str() : nullptr; }
  bool isNull() const { return !present_; }
  // The text, or "" when there is none.
  const std::string& str() const { return value_; }

  // A null `text` clears the field.
  void assign(const char* text) {
    if (text == nullptr) {
      clear();
      return;
    }
    value_ = text;
    present_ = true;
  }
  void clear() {
    value_.clear();
    present_ = false;
  }

  bool operator==(const Utf8Text& other) const {
    return present_ == other.present_ && value_ == other.value_;
  }
  bool operator!=(const Utf8Text& other) const { return !(*this == other); }

 private:
  std::string value_;
  bool present_ = false;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_UTF8_TEXT_H_
