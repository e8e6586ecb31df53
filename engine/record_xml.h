// Attribute and child-list readers shared by the engine's XML records
// (product descriptions, product files, manifests, criteria): byte limits on
// texts, the whole-text and leading-digit number rules, and walks over a
// container's children that leave the cursor where they found it.
// Threading: as the XmlDocument they are given.
#ifndef TRELVAN_ENGINE_RECORD_XML_H_
#define TRELVAN_ENGINE_RECORD_XML_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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

// Calls visit(doc) on each child of the current element named `item` in
// document order (any name when `item` is null), the cursor on that child.
// `visit` may move the cursor below the child. False once a visit answers
// false (the later children are not visited). The cursor is left where it
// was.
template <typename Visit>
bool VisitChildren(XmlDocument* doc, const char* item, Visit visit) {
  const XmlDocument::Position start = doc->GetPosition();
  bool done = true;
  const bool found = item == nullptr ? doc->ToChild(nullptr) : doc->ToChildPath(item);
  if (found) {
    do {
      const XmlDocument::Position child = doc->GetPosition();
      if (!visit(doc)) {
        done = false;
        break;
      }
      doc->SetPosition(child);
    } while (doc->ToNextSibling(item));
  }
  doc->SetPosition(start);
  return done;
}

// Moves to the current element's first child named `container` and visits
// its children named `item` as VisitChildren does. Every outcome leaves the
// cursor where it was.
template <typename Visit>
ChildWalk WalkChildren(XmlDocument* doc, const char* container, const char* item, Visit visit) {
  const XmlDocument::Position start = doc->GetPosition();
  if (!doc->ToChildPath(container)) return ChildWalk::kNoContainer;
  const bool done = VisitChildren(doc, item, visit);
  doc->SetPosition(start);
  return done ? ChildWalk::kDone : ChildWalk::kFailed;
}

// Moves to the current element's first child named `container` and reads
// each of its children named `item` (as VisitChildren visits them) into a
// record appended to *out with Record::ReadXml, which always succeeds. A
// long list parsed apart is read on several threads at once, each run of
// children into a list of its own, joined in document order. The cursor is
// left where it was.
template <typename Record>
ChildWalk ReadRecordList(XmlDocument* doc, const char* container, const char* item,
                         std::vector<Record>* out) {
  class RunLists : public XmlDocument::iRunReader {
   public:
    RunLists(const char* item, size_t runs) : item_(item), lists(runs) {}
    void ReadRun(size_t run, XmlDocument* view) override {
      std::vector<Record>& list = lists[run];
      VisitChildren(view, item_, [&list](XmlDocument* d) {
        list.emplace_back();
        list.back().ReadXml(d);
        return true;
      });
    }

    const char* const item_;
    std::vector<std::vector<Record>> lists;
  };

  const XmlDocument::Position start = doc->GetPosition();
  if (!doc->ToChildPath(container)) return ChildWalk::kNoContainer;
  RunLists runs(item, doc->RunCount());
  doc->ReadRuns(&runs);
  doc->SetPosition(start);
  size_t total = out->size();
  for (const std::vector<Record>& list : runs.lists) total += list.size();
  out->reserve(total);
  for (std::vector<Record>& list : runs.lists) {
    for (Record& record : list) out->push_back(std::move(record));
  }
  return ChildWalk::kDone;
}

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_RECORD_XML_H_
