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
  const char* const begin = text;
  const char* const end = text + length;
  const char* p = begin;
  if (length >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  std::vector<Open> stack;
  std::vector<Record> records;
  uint32_t topLevel = 0;
  struct Candidate {
    uint32_t record;
    uint32_t children;
    size_t begin;
    size_t end;
  };
  std::vector<Candidate> candidates;
  while (p < end) {
    const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    const char* runEnd = lt != nullptr ? lt : end;
    if (runEnd > p && (stack.empty() || !stack.back().text) && !AllSpace(p, runEnd)) {
      if (stack.empty()) return false;
      stack.back().text = true;
    }
    if (lt == nullptr) break;
    p = lt;
    if (p[1] == '/') {
      if (stack.empty()) return false;
      const char* name = p + 2;
      const char* q = name;
      while (!IsNameEnd(*q)) ++q;
      const size_t nameLength = static_cast<size_t>(q - name);
      while (IsSpace(*q)) ++q;
      const Open& open = stack.back();
      if (*q != '>' || nameLength != open.nameLength ||
          std::memcmp(name, open.name, nameLength) != 0) {
        return false;
      }
      if (!open.text && open.children >= minChildren && open.children > 0) {
        candidates.push_back(
            {open.record, open.children, open.contentBegin, static_cast<size_t>(p - begin)});
      }
      stack.pop_back();
      p = q + 1;
    } else if (p[1] == '!') {
      if (!stack.empty() || std::strncmp(p, "<!--", 4) != 0) return false;
      const char* close = FindMarker(p + 4, end, "-->");
      if (close == nullptr) return false;
      p = close + 3;
    } else if (p[1] == '?') {
      // Only a declaration before the first element, and one without "<" or
      // ">" inside, so that where it ends is plain whatever quotes it holds.
      if (!records.empty() || std::strncmp(p, "<?xml", 5) != 0) return false;
      const char* close = FindMarker(p + 5, end, "?>");
      if (close == nullptr) return false;
      const size_t inner = static_cast<size_t>(close - (p + 1));
      if (std::memchr(p + 1, '>', inner) != nullptr || std::memchr(p + 1, '<', inner) != nullptr) {
        return false;
      }
      p = close + 2;
    } else {
      if (!StartsName(p[1])) return false;
      const char* name = p + 1;
      const char* q = name;
      while (!IsNameEnd(*q)) ++q;
      const size_t nameLength = static_cast<size_t>(q - name);
      const uint32_t index = static_cast<uint32_t>(records.size());
      if (index == kNone) return false;
      if (stack.empty()) {
        records.push_back({static_cast<size_t>(p - begin), kNone, topLevel++});
      } else {
        records.push_back(
            {static_cast<size_t>(p - begin), stack.back().record, stack.back().children++});
      }
      for (;;) {
        while (IsSpace(*q)) ++q;
        if (*q == '/') {
          if (q[1] != '>') return false;
          p = q + 2;
          break;
        }
        if (*q == '>') {
          // Deeper nesting is left to the one-piece parse, which refuses it.
          if (stack.size() >= static_cast<size_t>(kXmlMaxDepth)) return false;
          stack.push_back({name, nameLength, static_cast<size_t>(q + 1 - begin), index, 0, false});
          p = q + 1;
          break;
        }
        const char* attribute = q;
        while (!IsNameEnd(*q)) ++q;
        if (q == attribute) return false;
        while (IsSpace(*q)) ++q;
        if (*q != '=') return false;
        ++q;
        while (IsSpace(*q)) ++q;
        if (*q != '"' && *q != '\'') return false;
        const char* close =
            static_cast<const char*>(std::memchr(q + 1, *q, static_cast<size_t>(end - (q + 1))));
        if (close == nullptr) return false;
        q = close + 1;
      }
    }
  }
  if (!stack.empty()) return false;

  // The longest lists first; one inside (or around) a list already taken is
  // left in its parent's piece.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.children > b.children; });
  std::vector<Candidate> chosen;
  for (const Candidate& c : candidates) {
    if (chosen.size() == maxLists) break;
    bool apart = true;
    for (const Candidate& other : chosen) {
      if (c.begin < other.end && other.begin < c.end) apart = false;
    }
    if (apart) chosen.push_back(c);
  }
  if (chosen.empty()) return false;
  std::sort(chosen.begin(), chosen.end(),
            [](const Candidate& a, const Candidate& b) { return a.begin < b.begin; });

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
