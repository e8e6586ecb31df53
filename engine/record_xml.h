// Attribute and child-list readers shared by the engine's XML records
// (product descriptions, product files, manifests, criteria): byte limits on
// texts, the whole-text and leading-digit number rules, and walks over a
// container's children that leave the cursor where they found it.
// Threading: as the XmlDocument they are given.
#ifndef TRELVAN_ENGINE_RECORD_XML_H_
#define TRELVAN_ENGINE_RECORD_XML_H_

#include <cstddef>
#include <cstdint>

#include "engine/utf8_text.h"
#include "foundation/xml_document.h"

namespace PatchClient {

// The usual text limit: values of at most 511 bytes.
const size_t kRecordTextLimit = 512;

// Sets *out to the attribute's text when it exists and is shorter than
// `limit` bytes; otherwise returns false with *out unchanged.
bool ReadTextAttribute(const XmlDocument& doc, const char* name, size_t limit, Utf8Text* out);

// Hexadecimal (32-bit) or decimal (32- or 64-bit) numbers that count only
// when the whole text is a number: true with *out set, else false with *out
// unchanged.
bool ReadHexAttribute(const XmlDocument& doc, const char* name, uint32_t* out);
bool ReadDecimalAttribute(const XmlDocument& doc, const char* name, uint32_t* out);

// The value of the longest leading run of digits; 0 when the attribute is
// missing or begins with none. Values too large clamp as a 32-bit (or
// 64-bit) strtoul would.
uint32_t LeadingHexAttribute(const XmlDocument& doc, const char* name);
uint64_t LeadingDecimalAttribute64(const XmlDocument& doc, const char* name);

// One scan of a signed decimal number (leading blanks and a sign, the rest
// ignored); false with *out unchanged when the text does not begin with one.
bool ReadSignedAttribute(const XmlDocument& doc, const char* name, int32_t* out);

// Result of a walk over the children of a container element.
enum class ChildWalk {
  kNoContainer,  // the current element has no child of the container's name
  kFailed,       // a visit answered false; the later children were not visited
  kDone,
};

// Moves to the current element's first child named `container` and calls
// visit(doc) on each of its children named `item` in document order (any
// name when `item` is null), the cursor on that child. `visit` may move the
// cursor below the child. Every outcome leaves the cursor where it was.
template <typename Visit>
ChildWalk WalkChildren(XmlDocument* doc, const char* container, const char* item, Visit visit) {
  const XmlDocument::Position start = doc->GetPosition();
  if (!doc->ToChildPath(container)) return ChildWalk::kNoContainer;
  ChildWalk result = ChildWalk::kDone;
  const bool found = item == nullptr ? doc->ToChild(nullptr) : doc->ToChildPath(item);
  if (found) {
    do {
      const XmlDocument::Position child = doc->GetPosition();
      if (!visit(doc)) {
        result = ChildWalk::kFailed;
        break;
      }
      doc->SetPosition(child);
    } while (doc->ToNextSibling(item));
  }
  doc->SetPosition(start);
  return result;
}

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_RECORD_XML_H_
