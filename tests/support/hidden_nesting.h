// Markup that opens many nested elements where a scan that reads quotes,
// character references, UTF-8 sequences or declarations more simply than
// TinyXML does sees none, for the tests of every XML loader. Used by one
// thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_HIDDEN_NESTING_H_
#define TRELVAN_TESTS_SUPPORT_HIDDEN_NESTING_H_

#include <string>
#include <vector>

namespace testing_support {

// The depth the loader tests hide: far more than a 1 MiB stack holds of
// TinyXML's recursive parse.
constexpr int kHiddenLevels = 100000;

struct HiddenNesting {
  const char* how;
  // Content for an element of a document TinyXML reads as UTF-8.
  std::string markup;
};

// One of each way of hiding `levels` open elements.
std::vector<HiddenNesting> HiddenNestings(int levels = kHiddenLevels);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_HIDDEN_NESTING_H_
