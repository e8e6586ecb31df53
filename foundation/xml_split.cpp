#include "foundation/xml_split.h"

#include <algorithm>
#include <cstring>

#include "foundation/xml_document.h"

namespace {

const uint32_t kNone = 0xFFFFFFFFu;

// TinyXML's white space: the C locale's isspace.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsNameEnd(char c) {
  return IsSpace(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'' ||
         c == '\0';
}

// TinyXML reads "<" followed by anything else as an unknown node.
bool StartsName(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool AllSpace(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!IsSpace(*p)) return false;
  }
  return true;
}

struct Record {
  size_t offset;
  uint32_t parent;
  uint32_t ordinal;
};

struct Open {
  const char* name;
  size_t nameLength;
  size_t contentBegin;
  uint32_t record;
  uint32_t children;
  bool text;  // non-blank character data directly inside
};

// An element that holds nothing but child elements and whitespace.
struct Candidate {
  uint32_t record;
  uint32_t children;
  size_t begin;
  size_t end;
};

const char* SkipName(const char* p) {
  while (!IsNameEnd(*p)) ++p;
  return p;
}

// Past the attribute at `p` (a name, "=" and a quoted value) within `end`;
// null when there is none there.
const char* SkipAttribute(const char* p, const char* end) {
  const char* q = SkipName(p);
  if (q == p) return nullptr;
  while (IsSpace(*q)) ++q;
  if (*q != '=') return nullptr;
  ++q;
  while (IsSpace(*q)) ++q;
  if (*q != '"' && *q != '\'') return nullptr;
  const char* close =
      static_cast<const char*>(std::memchr(q + 1, *q, static_cast<size_t>(end - (q + 1))));
  return close != nullptr ? close + 1 : nullptr;
}

// One pass over the markup: every element's record and the elements that
// may be lists of at least `minChildren`.
class MarkupScan {
 public:
  MarkupScan(const char* text, size_t length, size_t minChildren)
      : begin_(text), end_(text + length), p_(text), minChildren_(minChildren) {
    if (length >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  // Scans the whole text; false at markup the scan does not follow.
  bool Run() {
    while (p_ < end_) {
      const char* lt =
          static_cast<const char*>(std::memchr(p_, '<', static_cast<size_t>(end_ - p_)));
      if (!CharacterData(lt != nullptr ? lt : end_)) return false;
      if (lt == nullptr) break;
      p_ = lt;
      bool followed;
      if (p_[1] == '/') {
        followed = EndTag();
      } else if (p_[1] == '!') {
        followed = Comment();
      } else if (p_[1] == '?') {
        followed = Declaration();
      } else {
        followed = StartTag();
      }
      if (!followed) return false;
    }
    return stack_.empty();
  }

  std::vector<Record>& records() { return records_; }
  std::vector<Candidate>& candidates() { return candidates_; }

 private:
  // The text from p_ up to `runEnd`: non-blank text marks the open element;
  // outside the root there must be none.
  bool CharacterData(const char* runEnd) {
    if (runEnd > p_ && (stack_.empty() || !stack_.back().text) && !AllSpace(p_, runEnd)) {
      if (stack_.empty()) return false;
      stack_.back().text = true;
    }
    return true;
  }

  // At "</": the open element's end tag, which makes it a candidate when
  // it held only enough child elements.
  bool EndTag() {
    if (stack_.empty()) return false;
    const char* name = p_ + 2;
    const char* q = SkipName(name);
    const size_t nameLength = static_cast<size_t>(q - name);
    while (IsSpace(*q)) ++q;
    const Open& open = stack_.back();
    if (*q != '>' || nameLength != open.nameLength ||
        std::memcmp(name, open.name, nameLength) != 0) {
      return false;
    }
    if (!open.text && open.children >= minChildren_ && open.children > 0) {
      candidates_.push_back(
          {open.record, open.children, open.contentBegin, static_cast<size_t>(p_ - begin_)});
    }
    stack_.pop_back();
    p_ = q + 1;
    return true;
  }

  // At "<!": only a comment outside the root element.
  bool Comment() {
    if (!stack_.empty() || std::strncmp(p_, "<!--", 4) != 0) return false;
    const char* close = FindMarker(p_ + 4, end_, "-->");
    if (close == nullptr) return false;
    p_ = close + 3;
    return true;
  }

  // At "<?": only a declaration before the first element, and one without
  // "<" or ">" inside, so that where it ends is plain whatever quotes it
  // holds.
  bool Declaration() {
    if (!records_.empty() || std::strncmp(p_, "<?xml", 5) != 0) return false;
    const char* close = FindMarker(p_ + 5, end_, "?>");
    if (close == nullptr) return false;
    const size_t inner = static_cast<size_t>(close - (p_ + 1));
    if (std::memchr(p_ + 1, '>', inner) != nullptr || std::memchr(p_ + 1, '<', inner) != nullptr) {
      return false;
    }
    p_ = close + 2;
    return true;
  }

  // At "<" and a name: an element's start tag, recorded as a child of the
  // open element (or at the top level) and opened unless it closes itself.
  bool StartTag() {
    if (!StartsName(p_[1])) return false;
    const char* name = p_ + 1;
    const char* q = SkipName(name);
    const size_t nameLength = static_cast<size_t>(q - name);
    const uint32_t index = static_cast<uint32_t>(records_.size());
    if (index == kNone) return false;
    if (stack_.empty()) {
      records_.push_back({static_cast<size_t>(p_ - begin_), kNone, topLevel_++});
    } else {
      records_.push_back(
          {static_cast<size_t>(p_ - begin_), stack_.back().record, stack_.back().children++});
    }
    for (;;) {
      while (IsSpace(*q)) ++q;
      if (*q == '/') {
        if (q[1] != '>') return false;
        p_ = q + 2;
        return true;
      }
      if (*q == '>') {
        // Deeper nesting is left to the one-piece parse, which refuses it.
        if (stack_.size() >= static_cast<size_t>(kXmlMaxDepth)) return false;
        stack_.push_back({name, nameLength, static_cast<size_t>(q + 1 - begin_), index, 0, false});
        p_ = q + 1;
        return true;
      }
      q = SkipAttribute(q, end_);
      if (q == nullptr) return false;
    }
  }

  const char* const begin_;
  const char* const end_;
  const char* p_;
  const size_t minChildren_;
  std::vector<Open> stack_;
  std::vector<Record> records_;
  uint32_t topLevel_ = 0;
  std::vector<Candidate> candidates_;
};

// The longest lists first, at most `maxLists`; one inside (or around) a
// list already taken is left in its parent's piece. The chosen come out in
// document order.
std::vector<Candidate> ChooseLists(std::vector<Candidate>* candidates, size_t maxLists) {
  std::stable_sort(candidates->begin(), candidates->end(),
                   [](const Candidate& a, const Candidate& b) { return a.children > b.children; });
  std::vector<Candidate> chosen;
  for (const Candidate& c : *candidates) {
    if (chosen.size() == maxLists) break;
    bool apart = true;
    for (const Candidate& other : chosen) {
      if (c.begin < other.end && other.begin < c.end) apart = false;
    }
    if (apart) chosen.push_back(c);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const Candidate& a, const Candidate& b) { return a.begin < b.begin; });
  return chosen;
}

// Fills `out` with the place, content and children of each of `chosen`
// (not empty, in document order); false when a list's children are not
// all found among the records.
bool DescribeLists(const std::vector<Candidate>& chosen, const std::vector<Record>& records,
                   std::vector<XmlListSplit>* out) {
  out->assign(chosen.size(), XmlListSplit());
  for (size_t i = 0; i < chosen.size(); ++i) {
    XmlListSplit& split = (*out)[i];
    split.contentBegin = chosen[i].begin;
    split.contentEnd = chosen[i].end;
    split.childStarts.reserve(chosen[i].children);
    for (uint32_t at = chosen[i].record; at != kNone; at = records[at].parent) {
      split.path.push_back(records[at].ordinal);
    }
    std::reverse(split.path.begin(), split.path.end());
  }
  // Children follow their list's start in the records, in document order.
  size_t list = 0;
  for (size_t i = chosen[0].record + 1; i < records.size() && list < chosen.size(); ++i) {
    while (list < chosen.size() && records[i].offset >= chosen[list].end) ++list;
    if (list < chosen.size() && records[i].parent == chosen[list].record) {
      (*out)[list].childStarts.push_back(records[i].offset);
    }
  }
  for (size_t i = 0; i < chosen.size(); ++i) {
    if ((*out)[i].childStarts.size() != chosen[i].children) return false;
  }
  return true;
}

}  // namespace

const char* FindMarker(const char* from, const char* end, const char* marker) {
  const size_t length = std::strlen(marker);
  while (from < end && static_cast<size_t>(end - from) >= length) {
    const char* at =
        static_cast<const char*>(std::memchr(from, marker[0], static_cast<size_t>(end - from)));
    if (at == nullptr || static_cast<size_t>(end - at) < length) return nullptr;
    if (std::memcmp(at, marker, length) == 0) return at;
    from = at + 1;
  }
  return nullptr;
}

bool FindXmlListSplits(const char* text, size_t length, size_t minChildren, size_t maxLists,
                       std::vector<XmlListSplit>* out) {
  MarkupScan scan(text, length, minChildren);
  if (!scan.Run()) return false;
  const std::vector<Candidate> chosen = ChooseLists(&scan.candidates(), maxLists);
  if (chosen.empty()) return false;
  return DescribeLists(chosen, scan.records(), out);
}
