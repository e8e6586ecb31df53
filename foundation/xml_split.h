// Where a big XML text may be cut so that the children of its longest list
// can be parsed apart: a scan of the markup that gives up on anything but
// elements, quoted attribute values and character data (comments and one
// declaration only outside the root element). Used by XmlDocument.
#ifndef TRELVAN_FOUNDATION_XML_SPLIT_H_
#define TRELVAN_FOUNDATION_XML_SPLIT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

struct XmlListSplit {
  // The list element's content: just after its start tag up to its end tag.
  size_t contentBegin = 0;
  size_t contentEnd = 0;
  // Where each child element's "<" stands, in document order.
  std::vector<size_t> childStarts;
  // The list element's place: at each level from the top, its ancestor's
  // (and last its own) index among the element siblings there.
  std::vector<uint32_t> path;
};

// The first `marker` in [from, end), or null. Linear in what it passes
// (strstr under the sanitizers measures the whole rest of the text).
const char* FindMarker(const char* from, const char* end, const char* marker);

// Finds the elements with at least `minChildren` child elements that hold
// nothing but those children and whitespace, the longest lists first, none
// inside another, at most `maxLists`; they come out in document order.
// False when there is none or when the text holds markup the scan does not
// follow (the text is then parsed in one piece, which reports any error as
// before). `text` ends with a NUL at `length`.
bool FindXmlListSplits(const char* text, size_t length, size_t minChildren, size_t maxLists,
                       std::vector<XmlListSplit>* out);

#endif  // TRELVAN_FOUNDATION_XML_SPLIT_H_
