#include "tests/support/hidden_nesting.h"

namespace testing_support {

namespace {

std::string Repeated(const std::string& piece, int count) {
  std::string text;
  text.reserve(piece.size() * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

}  // namespace

std::vector<HiddenNesting> HiddenNestings(int levels) {
  const std::string open = Repeated("<a>", levels);
  return {
      // TinyXML reads the quoted version past the first ">" and ends the
      // declaration at the ">" after it.
      {"declaration with a quoted \">\"", "<?xml version=\"><x a='\"?>" + open + "'/>"},
      // "&#x" runs to the next ";" when only hex digits follow its last "x":
      // the reference swallows the quote that seems to end the value.
      {"reference across a quote", "<x a='&#x' b=\"x1;'>" + open + "\"/>"},
      // The same in text swallows each end tag.
      {"references across end tags", Repeated("<a>&#x</a>x1;", levels)},
      {"decimal references across end tags", Repeated("<a>&#</a>#1;", levels)},
      // A two-byte lead takes the quote or "<" after it as its second byte.
      {"UTF-8 lead byte before a quote", "<x a=\"\xC3\" b='\">" + open + "'/>"},
      {"UTF-8 lead bytes before end tags", Repeated("<a>\xC3</a>", levels)},
  };
}

}  // namespace testing_support
