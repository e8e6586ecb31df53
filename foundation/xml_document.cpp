#include "foundation/xml_document.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/parallel.h"
#include "foundation/xml_split.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace {

// Created element names are cut to this many bytes.
constexpr size_t kMaxCreatedName = 255;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole-name comparison of `name` with the `length` bytes at `part`.
bool NameEquals(const char* name, const char* part, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || AsciiLower(name[i]) != AsciiLower(part[i])) return false;
  }
  return name[length] == '\0';
}

TiXmlElement* FindChild(TiXmlElement* parent, const char* part, size_t length) {
  for (TiXmlElement* e = parent->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    if (NameEquals(e->Value(), part, length)) return e;
  }
  return nullptr;
}

// Length of the path part starting at `path`: up to the next "::" or the end.
size_t PartLength(const char* path) {
  const char* end = std::strstr(path, "::");
  return end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path);
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// strtoul with an unsigned long of the given maximum (0xFFFFFFFF on the
// system's platform, where unsigned long is 32 bits): blanks, a sign, an
// optional 0x in base 16; out-of-range magnitudes give `max`; a minus sign
// negates modulo max + 1. Returns the end of the number, or `text` itself
// when there is none (the value is then 0).
const char* ScanUnsigned(const char* text, int base, uint64_t max, uint64_t* value) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) p += 2;
  const char* digits = p;
  uint64_t result = 0;
  bool overflow = false;
  for (; DigitValue(*p) < base; ++p) {
    const uint64_t d = static_cast<uint64_t>(DigitValue(*p));
    if (!overflow && result > (max - d) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) result = result * static_cast<uint64_t>(base) + d;
  }
  if (p == digits) {
    *value = 0;
    return text;
  }
  if (overflow) {
    result = max;
  } else if (negative) {
    result = (0 - result) & max;
  }
  *value = result;
  return p;
}

// A leading signed decimal number as the system's 32-bit strtol reads it:
// out-of-range values clamp. False when the text does not begin with one.
bool ScanSigned(const char* text, int32_t* value) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < limit) magnitude = magnitude * 10 + (*p - '0');
  }
  if (magnitude > limit) magnitude = limit;
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

// Whether the declared `encoding` makes TinyXML read the rest of a document
// as UTF-8: none, or one that begins with "UTF-8" or "UTF8" in any case.
bool NamesUtf8(const char* encoding) {
  auto startsWith = [encoding](const char* prefix) {
    const char* p = encoding;
    for (; *p != '\0' && *prefix != '\0' && std::tolower(*p) == std::tolower(*prefix); ++p)
      ++prefix;
    return *prefix == '\0';
  };
  return *encoding == '\0' || startsWith("UTF-8") || startsWith("UTF8");
}

// Follows a text node by node the way TinyXML's parser reads it, without
// building anything, and counts the elements open at each point: TinyXML
// parses each element with a recursive call, so deep nesting would exhaust
// the stack. Each step takes the bytes TinyXML's matching step takes (white
// space, names, attribute values with their character references, UTF-8
// sequences taken whole, declarations, comments, CDATA, other "<!" and "<?"
// nodes), so no element TinyXML opens can pass for a value, a text or an
// end tag here. The character tests are the ones TinyXML makes.
class TinyXmlNesting {
 public:
  // `text` ends at its first NUL; `encoding` is the one TinyXML is given.
  TinyXmlNesting(const char* text, TiXmlEncoding encoding)
      : text_(text), end_(text + std::strlen(text)) {
    const bool byteOrderMark = std::strncmp(text, "\xEF\xBB\xBF", 3) == 0;
    utf8_ =
        encoding == TIXML_ENCODING_UTF8 || (encoding == TIXML_ENCODING_UNKNOWN && byteOrderMark);
    encodingOpen_ = encoding == TIXML_ENCODING_UNKNOWN && !byteOrderMark;
    // TinyXML's tests of a byte, as the locale answers them now.
    for (int c = 0; c < 256; ++c) {
      uint8_t kind = 0;
      if (std::isspace(c) != 0 || c == '\n' || c == '\r') kind |= kWhiteSpace;
      if ((c < 127 ? std::isalpha(c) != 0 : true) || c == '_') kind |= kNameStart;
      if ((c < 127 ? std::isalnum(c) != 0 : true) || c == '_' || c == '-' || c == '.' || c == ':')
        kind |= kNameByte;
      if (c != '&' && c != '\0' && TiXmlBase::utf8ByteTable[c] == 1) kind |= kPlainInUtf8;
      kinds_[c] = kind;
    }
  }

  // The deepest nesting of the elements TinyXML would open before it stops;
  // the scan ends as soon as that passes `limit`.
  int Deepest(int limit) {
    // Elements whose start tag ended with ">" and whose end tag is not yet
    // reached: the depth of TinyXML's recursion.
    int depth = 0;
    int deepest = 0;
    for (const char* p = SkipWhiteSpace(text_); *p != '\0'; p = SkipWhiteSpace(p)) {
      if (depth > 0 && *p != '<') {
        p = Text(p);
      } else if (depth > 0 && p[1] == '/') {
        // Its end tag (or an error that ends the parse) ends at the first ">".
        p = After(p, '>');
        --depth;
      } else if (*p != '<') {
        return deepest;  // outside the root TinyXML stops at text
      } else if (StringEqual(p, "<?xml", true)) {
        // TinyXML settles the encoding at the first declaration outside the
        // root when it was not told one.
        std::string encoding;
        const bool settles = encodingOpen_ && depth == 0;
        p = Declaration(p, settles ? &encoding : nullptr);
        if (settles) {
          utf8_ = NamesUtf8(encoding.c_str());
          encodingOpen_ = false;
        }
      } else if (StringEqual(p, "<!--", false)) {
        p = Past(p + 4, "-->");
      } else if (StringEqual(p, "<![CDATA[", false)) {
        p = Past(p + 9, "]]>");
      } else if (StringEqual(p, "<!", false) || !Is(p[1], kNameStart)) {
        // Any other node that is no element ends at its first ">".
        p = After(p + 1, '>');
      } else {
        bool opens = false;
        p = StartTag(p, &opens);
        if (opens && ++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
      }
    }
    return deepest;
  }

 private:
  enum : uint8_t {
    kWhiteSpace = 1,
    kNameStart = 2,  // a letter, "_" or any byte from 127 up
    kNameByte = 4,
    kPlainInUtf8 = 8,  // one byte that stands for itself, in UTF-8 too
  };
  bool Is(char c, uint8_t kind) const {
    return (kinds_[static_cast<unsigned char>(c)] & kind) != 0;
  }
  bool IsWhiteSpace(char c) const { return Is(c, kWhiteSpace); }
  // A byte that stands for itself: no entity and no longer sequence starts at it.
  bool IsPlain(char c) const { return utf8_ ? Is(c, kPlainInUtf8) : c != '&' && c != '\0'; }
  int ToLower(int c) const { return utf8_ && c >= 128 ? c : std::tolower(c); }

  // Where TinyXML would give up or run out of text, the scan stands at the
  // end: nothing after it is parsed.

  // Past `c` at or after `p`, or the end.
  const char* After(const char* p, char c) const {
    const void* found = std::memchr(p, c, static_cast<size_t>(end_ - p));
    return found != nullptr ? static_cast<const char*>(found) + 1 : end_;
  }

  // Past the first `marker` at or after `p`, or the end.
  const char* Past(const char* p, const char* marker) const {
    const char* found = FindMarker(p, end_, marker);
    return found != nullptr ? found + std::strlen(marker) : end_;
  }

  bool StringEqual(const char* p, const char* tag, bool ignoreCase) const {
    if (*p == '\0') return false;
    for (; *p != '\0' && *tag != '\0'; ++p, ++tag) {
      if (ignoreCase ? ToLower(*p) != ToLower(*tag) : *p != *tag) return false;
    }
    return *tag == '\0';
  }

  // In UTF-8 TinyXML also passes over byte-order marks and the two
  // non-characters U+FFFE and U+FFFF.
  const char* SkipWhiteSpace(const char* p) const {
    while (*p != '\0') {
      if (utf8_ && p[0] == '\xEF' &&
          ((p[1] == '\xBB' && p[2] == '\xBF') ||
           (p[1] == '\xBF' && (p[2] == '\xBE' || p[2] == '\xBF')))) {
        p += 3;
      } else if (IsWhiteSpace(*p)) {
        ++p;
      } else {
        break;
      }
    }
    return p;
  }

  const char* ReadName(const char* p) const {
    if (!Is(*p, kNameStart)) return end_;
    while (*p != '\0' && Is(*p, kNameByte)) ++p;
    return p;
  }

  // One character of a value or a text: a UTF-8 sequence as long as its
  // lead byte announces (which may step over the end), or an entity, whose
  // numeric form reaches to the next ";" as long as only digits stand
  // between that and its last "x" or "#". Its one-byte meaning goes to
  // `value` when given.
  const char* Character(const char* p, std::string* value) const {
    const int length = utf8_ ? TiXmlBase::utf8ByteTable[static_cast<unsigned char>(*p)] : 1;
    if (length == 0) return end_;
    if (length > 1) {
      if (value != nullptr) value->append(p, std::min<size_t>(length, end_ - p));
      return end_ - p > length ? p + length : end_;
    }
    if (*p != '&') {
      if (value != nullptr) value->push_back(*p);
      return p + 1;
    }
    if (p[1] == '#' && p[2] != '\0') {
      const bool hex = p[2] == 'x';
      const char* const digits = hex ? p + 3 : p + 2;
      if (*digits == '\0') return end_;
      const void* found = std::memchr(digits, ';', static_cast<size_t>(end_ - digits));
      if (found == nullptr) return end_;
      const char* const semicolon = static_cast<const char*>(found);
      uint32_t code = 0;
      uint32_t scale = 1;
      for (const char* q = semicolon - 1; *q != (hex ? 'x' : '#'); --q) {
        const int digit = DigitValue(*q);
        if (digit >= (hex ? 16 : 10)) return end_;
        code += scale * static_cast<uint32_t>(digit);
        scale *= hex ? 16 : 10;
      }
      if (value != nullptr) value->push_back(static_cast<char>(code));
      return semicolon + 1;
    }
    static const struct {
      const char* text;
      char meaning;
    } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& named : kNamed) {
      const size_t length = std::strlen(named.text);
      if (std::strncmp(p, named.text, length) == 0) {
        if (value != nullptr) value->push_back(named.meaning);
        return p + length;
      }
    }
    if (value != nullptr) value->push_back('&');
    return p + 1;
  }

  // Character data inside an element, up to the "<" its characters end on.
  const char* Text(const char* p) const {
    while (*p != '<' && *p != '\0') p = IsPlain(*p) ? p + 1 : Character(p, nullptr);
    return p[0] != '\0' && p[1] != '\0' ? p : end_;
  }

  // An attribute: its name, "=", and a value in quotes or up to white space,
  // "/" or ">".
  const char* Attribute(const char* p, std::string* value) const {
    p = ReadName(SkipWhiteSpace(p));
    if (*p == '\0') return end_;
    p = SkipWhiteSpace(p);
    if (*p != '=') return end_;
    p = SkipWhiteSpace(p + 1);
    const char quote = *p;
    if (quote == '\'' || quote == '"') {
      for (++p; *p != '\0' && *p != quote;) {
        p = value == nullptr && IsPlain(*p) ? p + 1 : Character(p, value);
      }
      if (*p == '\0') return end_;
      return p[1] != '\0' ? p + 1 : end_;
    }
    for (; *p != '\0' && !IsWhiteSpace(*p) && *p != '/' && *p != '>'; ++p) {
      if (*p == '\'' || *p == '"') return end_;
      if (value != nullptr) value->push_back(*p);
    }
    return p;
  }

  // "<?xml" up to the first ">" that is not inside the value of its
  // version, encoding or standalone attribute. The last encoding value goes
  // to `encoding` when given.
  const char* Declaration(const char* p, std::string* encoding) const {
    for (p += 5; *p != '\0';) {
      if (*p == '>') return p + 1;
      p = SkipWhiteSpace(p);
      if (StringEqual(p, "version", true) || StringEqual(p, "standalone", true)) {
        p = Attribute(p, nullptr);
      } else if (StringEqual(p, "encoding", true)) {
        if (encoding != nullptr) encoding->clear();
        p = Attribute(p, encoding);
      } else {
        while (*p != '\0' && *p != '>' && !IsWhiteSpace(*p)) ++p;
      }
    }
    return end_;
  }

  // An element's start tag; `opens` tells whether its content follows (">")
  // rather than nothing ("/>").
  const char* StartTag(const char* p, bool* opens) const {
    p = ReadName(SkipWhiteSpace(p + 1));
    while (*p != '\0') {
      p = SkipWhiteSpace(p);
      if (*p == '/') return p[1] == '>' ? p + 2 : end_;
      if (*p == '>') {
        *opens = true;
        return p + 1;
      }
      p = Attribute(p, nullptr);
    }
    return end_;
  }

  const char* const text_;
  const char* const end_;
  // How TinyXML steps over characters: by UTF-8 sequences, or by bytes
  // until the first declaration settles it (encodingOpen_) and after one
  // that names another encoding.
  bool utf8_ = false;
  bool encodingOpen_ = false;
  uint8_t kinds_[256];
};

// TinyXML steps over a UTF-8 sequence by the length its lead byte
// announces, so a lead byte just before the end carries it past the
// terminator. This many zero bytes after it keep every such step in the
// buffer.
constexpr size_t kPadding = 8;

// Parses `padded`, a text followed by kPadding zero bytes, into the empty
// `document` as TinyXML reads it in `encoding`, after TinyXmlNesting found
// it safe. False when the nesting is refused, when TinyXML reports an error,
// when text follows the document or when a second root element does.
bool ParsePadded(TiXmlDocument* document, const char* padded, TiXmlEncoding encoding) {
  if (TinyXmlNesting(padded, encoding).Deepest(kXmlMaxDepth) > kXmlMaxDepth) return false;
  // Nothing asks where a node stood; tracking it costs a pass per node.
  document->SetTabSize(0);
  const char* rest = document->Parse(padded, nullptr, encoding);
  // TinyXML stops quietly at text after the document, and reads any number
  // of root elements; both are errors here.
  if (document->Error() || (rest != nullptr && *rest != '\0')) return false;
  const TiXmlElement* root = document->RootElement();
  return root == nullptr || root->NextSiblingElement() == nullptr;
}

// A document without a byte-order mark or declaration is UTF-8, as XML has
// it; left to itself TinyXML would read it as a legacy code page and cut
// character references such as "&#x20AC;" to one byte. A BOM or declaration
// is left to TinyXML.
TiXmlEncoding DocumentEncoding(const char* text) {
  const char* p = text;
  if (std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) return TIXML_ENCODING_UNKNOWN;
  while (IsSpace(*p)) ++p;
  return std::strncmp(p, "<?xml", 5) == 0 ? TIXML_ENCODING_UNKNOWN : TIXML_ENCODING_UTF8;
}

bool ReadWholeFile(const char* path, std::string* out) {
  platform::FileHandle file =
      platform::OpenFile(path, platform::kFileRead, platform::kOpenExisting);
  if (file == platform::kNoFile) return false;
  int64_t size = 0;
  bool ok = platform::GetFileSize(file, &size) && size >= 0 &&
            static_cast<uint64_t>(size) < out->max_size();
  if (ok) {
    out->resize(static_cast<size_t>(size));
    size_t done = 0;
    while (ok && done < out->size()) {
      const size_t left = out->size() - done;
      const uint32_t chunk = left > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left);
      uint32_t got = 0;
      ok = platform::ReadFile(file, &(*out)[done], chunk, &got);
      if (ok && got == 0) out->resize(done);  // shrank while read
      done += got;
    }
  }
  platform::CloseFile(file);
  return ok;
}

// As TinyXML's own file loading does: CR LF and lone CR become LF.
void NormaliseLineEnds(std::string* text) {
  size_t out = 0;
  const size_t n = text->size();
  for (size_t i = 0; i < n; ++i) {
    char c = (*text)[i];
    if (c == '\r') {
      c = '\n';
      if (i + 1 < n && (*text)[i + 1] == '\n') ++i;
    }
    (*text)[out++] = c;
  }
  text->resize(out);
}

// Whether TinyXML reads the body of `text` (parsed as `document`) as UTF-8:
// after a byte-order mark, without a declaration (see DocumentEncoding), or
// when the first declaration names UTF-8 or no encoding.
bool ReadAsUtf8(const char* text, const TiXmlDocument& document) {
  if (DocumentEncoding(text) == TIXML_ENCODING_UTF8) return true;
  if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) return true;
  for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling()) {
    const TiXmlDeclaration* declaration = node->ToDeclaration();
    if (declaration == nullptr) continue;
    return NamesUtf8(declaration->Encoding());
  }
  return false;
}

// Below these sizes a text is parsed in one piece: the threads would cost
// more than they save.
constexpr size_t kApartMinBytes = size_t(1) << 20;
constexpr size_t kApartMinChildren = 2048;
constexpr size_t kPartMinChildren = 1024;
constexpr uint32_t kMaxParts = 8;

// One run of a list's children, parsed below a root element of its own.
struct XmlPart {
  const char* from = nullptr;
  size_t size = 0;
  size_t children = 0;
  TiXmlDocument* document = nullptr;
  bool ok = false;
};

void ParsePart(void* arg) {
  XmlPart* part = static_cast<XmlPart*>(arg);
  std::string text;
  text.reserve(part->size + 16);
  text.assign("<x>");
  text.append(part->from, part->size);
  text.append("</x>");
  text.append(kPadding, '\0');
  part->document = new TiXmlDocument();
  // The split follows markup less closely than TinyXML does, so a part gets
  // the nesting guard of its own.
  if (!ParsePadded(part->document, text.c_str(), TIXML_ENCODING_UTF8)) return;
  const TiXmlElement* root = part->document->RootElement();
  if (root == nullptr || root->NextSibling() != nullptr) return;
  // The cut points must be where TinyXML saw the children begin.
  size_t count = 0;
  for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr;
       e = e->NextSiblingElement()) {
    ++count;
  }
  part->ok = count == part->children;
}

// Calls routine(arg) for every arg on the program's thread pool, this
// thread taking part; returns when all are done.
void RunEach(void (*routine)(void*), const std::vector<void*>& args) {
  struct Each {
    void (*routine)(void*);
    const std::vector<void*>* args;
  } each{routine, &args};
  GenThread::ParallelFor(
      args.size(),
      [](void* context, size_t k) {
        const Each* each = static_cast<const Each*>(context);
        each->routine((*each->args)[k]);
      },
      &each);
}

void DeletePart(void* arg) { delete static_cast<TiXmlDocument*>(arg); }

struct RunCall {
  XmlDocument::iRunReader* reader = nullptr;
  size_t run = 0;
  XmlDocument* view = nullptr;
};

void ReadRunCall(void* arg) {
  RunCall* call = static_cast<RunCall*>(arg);
  call->reader->ReadRun(call->run, call->view);
}

}  // namespace

TiXmlElement* XmlCreatePath(TiXmlElement* start, const char* path, bool alwaysCreateLast) {
  if (start == nullptr || path == nullptr) return nullptr;
  // An element without a name would make the saved file unreadable.
  for (const char* p = path;;) {
    const size_t length = PartLength(p);
    if (length == 0) return nullptr;
    if (p[length] == '\0') break;
    p += length + 2;
  }
  TiXmlElement* node = start;
  bool created = false;
  for (;;) {
    const size_t length = PartLength(path);
    const bool last = path[length] == '\0';
    TiXmlElement* next = nullptr;
    if (!created && (!alwaysCreateLast || !last)) next = FindChild(node, path, length);
    if (next == nullptr) {
      const std::string name(path, length < kMaxCreatedName ? length : kMaxCreatedName);
      next = node->LinkEndChild(new TiXmlElement(name))->ToElement();
      created = true;
    }
    node = next;
    if (last) return node;
    path += length + 2;
  }
}

XmlDocument::XmlDocument() = default;

XmlDocument::XmlDocument(const char* path, bool writable, const char* rootName) {
  if (path == nullptr) return;
  if (LoadFile(path)) {
    writable_ = writable;
    return;
  }
  // A file that is there but could not be read is kept from being replaced.
  platform::FileAttributeData data;
  const bool unreadable = !readOk_ && platform::GetFileAttributesEx(path, &data);
  if (writable && !unreadable && document_ != nullptr && CreateRoot(rootName)) {
    writable_ = true;
    return;
  }
  Close();
}

XmlDocument::XmlDocument(const char* text) { Parse(text); }

XmlDocument::~XmlDocument() { Close(); }

int XmlElementDepth(const char* text, int limit) {
  std::string padded(text);
  padded.append(kPadding, '\0');
  return TinyXmlNesting(padded.c_str(), DocumentEncoding(text)).Deepest(limit);
}

bool XmlParseGuarded(TiXmlDocument* document, const char* text) {
  std::string padded(text);
  padded.append(kPadding, '\0');
  return ParsePadded(document, padded.c_str(), DocumentEncoding(text));
}

// The text without the lists' contents is parsed here, each run of their
// children on the thread pool. Whatever does not work out leaves the
// document closed, and the caller parses the text in one piece, which then
// reports any error as a single parse does.
bool XmlDocument::ParseApart(const char* text) {
  const size_t length = std::strlen(text);
  const uint32_t threads =
      static_cast<uint32_t>(std::min<size_t>(GenThread::ParallelWidth(), kMaxParts));
  if (length < kApartMinBytes || threads < 2) return false;
  std::vector<XmlListSplit> splits;
  if (!FindXmlListSplits(text, length, kApartMinChildren, kMaxParts, &splits)) return false;
  size_t total = 0;
  for (const XmlListSplit& split : splits) total += split.childStarts.size();

  std::string outline;
  size_t copied = 0;
  for (const XmlListSplit& split : splits) {
    outline.append(text + copied, split.contentBegin - copied);
    copied = split.contentEnd;
  }
  outline.append(text + copied, length - copied);
  TiXmlDocument* document = new TiXmlDocument();
  std::vector<ApartList> lists(splits.size());
  bool found = XmlParseGuarded(document, outline.c_str()) && ReadAsUtf8(text, *document);
  for (size_t i = 0; found && i < splits.size(); ++i) {
    TiXmlNode* parent = document;
    TiXmlElement* e = nullptr;
    for (const uint32_t ordinal : splits[i].path) {
      e = parent->FirstChildElement();
      for (uint32_t k = 0; e != nullptr && k < ordinal; ++k) e = e->NextSiblingElement();
      if (e == nullptr) break;
      parent = e;
    }
    found = e != nullptr && e->FirstChild() == nullptr;
    lists[i].element = e;
  }
  if (!found) {
    delete document;
    return false;
  }

  // The threads are shared out by the lists' lengths.
  std::vector<XmlPart> parts;
  std::vector<size_t> partCounts(splits.size());
  for (size_t i = 0; i < splits.size(); ++i) {
    const XmlListSplit& split = splits[i];
    const size_t children = split.childStarts.size();
    const size_t count =
        std::max<size_t>(1, std::min(threads * children / total, children / kPartMinChildren));
    partCounts[i] = count;
    for (size_t k = 0; k < count; ++k) {
      const size_t first = children * k / count;
      const size_t last = children * (k + 1) / count;
      const size_t to = last < children ? split.childStarts[last] : split.contentEnd;
      XmlPart part;
      part.from = text + split.childStarts[first];
      part.size = to - split.childStarts[first];
      part.children = last - first;
      parts.push_back(part);
    }
  }
  if (parts.size() < 2) {
    delete document;
    return false;
  }
  std::vector<void*> args;
  for (XmlPart& part : parts) args.push_back(&part);
  RunEach(&ParsePart, args);
  bool ok = true;
  for (const XmlPart& part : parts) ok = ok && part.ok;
  if (!ok) {
    for (XmlPart& part : parts) delete part.document;
    delete document;
    return false;
  }
  document_ = document;
  size_t next = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    for (size_t k = 0; k < partCounts[i]; ++k) lists[i].parts.push_back(parts[next++].document);
  }
  lists_ = std::move(lists);
  return true;
}

void XmlDocument::JoinParts() {
  if (lists_.empty()) return;
  // A current element inside a part moves with its copy: `top` is it or
  // its ancestor among a part root's children, `below` the child numbers
  // from there down to it, deepest last.
  const TiXmlNode* top = nullptr;
  std::vector<size_t> below;
  if (current_ != nullptr) {
    const TiXmlNode* node = current_;
    while (node->Parent() != nullptr && ListOfPartRoot(node->Parent()) == nullptr) {
      size_t index = 0;
      for (const TiXmlNode* s = node->PreviousSibling(); s != nullptr; s = s->PreviousSibling())
        ++index;
      below.push_back(index);
      node = node->Parent();
    }
    if (node->Parent() != nullptr) top = node;
  }
  TiXmlNode* moved = nullptr;
  for (ApartList& list : lists_) {
    for (TiXmlDocument* part : list.parts) {
      for (const TiXmlNode* node = part->RootElement()->FirstChild(); node != nullptr;
           node = node->NextSibling()) {
        TiXmlNode* copy = list.element->LinkEndChild(node->Clone());
        if (node == top) moved = copy;
      }
      delete part;
    }
  }
  lists_.clear();
  ++generation_;
  if (top != nullptr) {
    for (auto index = below.rbegin(); moved != nullptr && index != below.rend(); ++index) {
      moved = moved->FirstChild();
      for (size_t k = 0; moved != nullptr && k < *index; ++k) moved = moved->NextSibling();
    }
    current_ = moved != nullptr ? moved->ToElement() : nullptr;
  }
}

const XmlDocument::ApartList* XmlDocument::ApartListOf(const TiXmlElement* element) const {
  for (const ApartList& list : lists_) {
    if (list.element == element) return &list;
  }
  return nullptr;
}

TiXmlElement* XmlDocument::ListOfPartRoot(const TiXmlNode* node) const {
  for (const ApartList& list : lists_) {
    for (const TiXmlDocument* part : list.parts) {
      if (part->RootElement() == node) return list.element;
    }
  }
  return nullptr;
}

TiXmlElement* XmlDocument::FirstChildOf(TiXmlElement* element) const {
  const ApartList* list = lists_.empty() ? nullptr : ApartListOf(element);
  if (list == nullptr) return element->FirstChildElement();
  for (TiXmlDocument* part : list->parts) {
    TiXmlElement* child = part->RootElement()->FirstChildElement();
    if (child != nullptr) return child;
  }
  return nullptr;
}

TiXmlElement* XmlDocument::NextSiblingOf(TiXmlElement* element) const {
  TiXmlElement* next = element->NextSiblingElement();
  if (next != nullptr || lists_.empty()) return next;
  const TiXmlNode* parent = element->Parent();
  for (const ApartList& list : lists_) {
    for (size_t k = 0; k < list.parts.size(); ++k) {
      if (list.parts[k]->RootElement() != parent) continue;
      for (size_t j = k + 1; j < list.parts.size(); ++j) {
        TiXmlElement* child = list.parts[j]->RootElement()->FirstChildElement();
        if (child != nullptr) return child;
      }
      return nullptr;
    }
  }
  return nullptr;
}

TiXmlElement* XmlDocument::FindPath(TiXmlElement* start, const char* path) const {
  if (start == nullptr || path == nullptr) return nullptr;
  TiXmlElement* node = start;
  for (;;) {
    const size_t length = PartLength(path);
    TiXmlElement* e = FirstChildOf(node);
    while (e != nullptr && !NameEquals(e->Value(), path, length)) e = NextSiblingOf(e);
    node = e;
    if (node == nullptr) return nullptr;
    if (path[length] == '\0') return node;
    path += length + 2;
  }
}

bool XmlDocument::Parse(const char* text) {
  Close();
  if (text == nullptr) return false;
  if (ParseApart(text)) {
    current_ = document_->RootElement();
    return true;
  }
  document_ = new TiXmlDocument();
  if (!XmlParseGuarded(document_, text)) {
    Close();
    return false;
  }
  current_ = document_->RootElement();
  return true;
}

bool XmlDocument::LoadFile(const char* path) {
  Close();
  document_ = new TiXmlDocument(path);
  std::string text;
  readOk_ = ReadWholeFile(path, &text);
  if (!readOk_) return false;
  byteOrderMark_ = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  NormaliseLineEnds(&text);
  // A text with an embedded 0 is cut there, as TinyXML reads it.
  if (!XmlParseGuarded(document_, text.c_str())) return false;
  current_ = document_->RootElement();
  return true;
}

bool XmlDocument::CreateRoot(const char* name) {
  if (document_ == nullptr || document_->RootElement() != nullptr) return false;
  TiXmlNode* root = document_->LinkEndChild(new TiXmlElement(name != nullptr ? name : "config"));
  current_ = root != nullptr ? root->ToElement() : nullptr;
  return current_ != nullptr;
}

void XmlDocument::SetWritable() {
  if (!ownsNodes_) return;
  // Changes and saves work on one tree.
  JoinParts();
  writable_ = true;
}

size_t XmlDocument::RunCount() const {
  if (current_ == nullptr) return 0;
  const ApartList* list = lists_.empty() ? nullptr : ApartListOf(current_);
  return list != nullptr ? list->parts.size() : 1;
}

void XmlDocument::ViewPart(TiXmlDocument* part, XmlDocument* view) const {
  // A part holds no list parsed apart, so its view needs none.
  view->Close();
  view->document_ = part;
  view->ownsNodes_ = false;
  view->current_ = part->RootElement();
  view->generation_ = generation_;
}

size_t XmlDocument::ReadRuns(iRunReader* reader) {
  const size_t runs = RunCount();
  if (runs == 0 || reader == nullptr) return runs;
  TiXmlElement* const here = current_;
  if (runs == 1) {
    reader->ReadRun(0, this);
    current_ = here;
    return runs;
  }
  const ApartList* list = ApartListOf(current_);
  std::unique_ptr<XmlDocument[]> views(new (std::nothrow) XmlDocument[runs]);
  if (views == nullptr) {
    // One view at a time, here.
    for (size_t k = 0; k < runs; ++k) {
      XmlDocument view;
      ViewPart(list->parts[k], &view);
      reader->ReadRun(k, &view);
    }
    return runs;
  }
  std::vector<RunCall> calls(runs);
  std::vector<void*> args(runs);
  for (size_t k = 0; k < runs; ++k) {
    ViewPart(list->parts[k], &views[k]);
    calls[k].reader = reader;
    calls[k].run = k;
    calls[k].view = &views[k];
    args[k] = &calls[k];
  }
  RunEach(&ReadRunCall, args);
  return runs;
}

void XmlDocument::Close() {
  if (!ownsNodes_) {
    document_ = nullptr;
    current_ = nullptr;
    ++generation_;
    ownsNodes_ = true;
    return;
  }
  // Each part is freed on a thread, as it was made: one by one a big list's
  // nodes take as long to free as to parse.
  std::vector<void*> parts;
  for (const ApartList& list : lists_)
    parts.insert(parts.end(), list.parts.begin(), list.parts.end());
  RunEach(&DeletePart, parts);
  lists_.clear();
  delete document_;
  document_ = nullptr;
  current_ = nullptr;
  ++generation_;
  writable_ = false;
  byteOrderMark_ = false;
}

bool XmlDocument::ToChild(const char* name) {
  if (current_ == nullptr) return false;
  TiXmlElement* next = FirstChildOf(current_);
  while (name != nullptr && next != nullptr && std::strcmp(next->Value(), name) != 0) {
    next = NextSiblingOf(next);
  }
  if (next == nullptr) return false;
  current_ = next;
  return true;
}

bool XmlDocument::ToParent() {
  if (current_ == nullptr) return false;
  TiXmlNode* parent = current_->Parent();
  if (parent == nullptr || parent->ToElement() == nullptr) return false;
  TiXmlElement* list = lists_.empty() ? nullptr : ListOfPartRoot(parent);
  current_ = list != nullptr ? list : parent->ToElement();
  return true;
}

bool XmlDocument::ToPath(const char* path) {
  if (document_ == nullptr) return false;
  TiXmlElement* next = FindPath(document_->RootElement(), path);
  if (next == nullptr) return false;
  current_ = next;
  return true;
}

bool XmlDocument::ToChildPath(const char* path) {
  if (path == nullptr) return ToChild(nullptr);
  TiXmlElement* next = FindPath(current_, path);
  if (next == nullptr) return false;
  current_ = next;
  return true;
}

bool XmlDocument::ToNextSibling(const char* name) {
  if (current_ == nullptr) return false;
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  for (TiXmlElement* e = NextSiblingOf(current_); e != nullptr; e = NextSiblingOf(e)) {
    if (name == nullptr || NameEquals(e->Value(), name, length)) {
      current_ = e;
      return true;
    }
  }
  return false;
}

XmlDocument::Position XmlDocument::GetPosition() const {
  Position position;
  position.element = current_;
  position.generation = generation_;
  return position;
}

bool XmlDocument::SetPosition(Position position) {
  if (document_ == nullptr || position.element == nullptr || position.generation != generation_) {
    return false;
  }
  current_ = position.element;
  return true;
}

const char* XmlDocument::ElementName() const {
  return current_ != nullptr ? current_->Value() : nullptr;
}

bool XmlDocument::GetAttribute(const char* name, char* buffer, size_t size) const {
  if (current_ == nullptr || name == nullptr || buffer == nullptr) return false;
  const char* value = current_->Attribute(name);
  if (value == nullptr) return false;
  const size_t length = std::strlen(value);
  if (length >= size) return false;
  std::memcpy(buffer, value, length + 1);
  return true;
}

bool XmlDocument::GetAttributeInt(const char* name, int32_t* out) const {
  if (current_ == nullptr || name == nullptr || out == nullptr) return false;
  const char* value = current_->Attribute(name);
  return value != nullptr && ScanSigned(value, out);
}

bool XmlDocument::GetAttributeUInt(const char* name, uint32_t* out) const {
  if (current_ == nullptr || name == nullptr || out == nullptr) return false;
  const char* value = current_->Attribute(name);
  if (value == nullptr) return false;
  uint64_t result = 0;
  const char* end = ScanUnsigned(value, 10, 0xFFFFFFFFu, &result);
  *out = static_cast<uint32_t>(result);
  return *end == '\0';
}

bool XmlDocument::GetAttributeUInt64(const char* name, uint64_t* out) const {
  if (current_ == nullptr || name == nullptr || out == nullptr) return false;
  const char* value = current_->Attribute(name);
  if (value == nullptr) return false;
  const char* end = ScanUnsigned(value, 10, UINT64_MAX, out);
  return *end == '\0';
}

bool XmlDocument::GetAttributeHex(const char* name, uint32_t* out) const {
  if (current_ == nullptr || name == nullptr || out == nullptr) return false;
  const char* value = current_->Attribute(name);
  if (value == nullptr) return false;
  uint64_t result = 0;
  const char* end = ScanUnsigned(value, 16, 0xFFFFFFFFu, &result);
  *out = static_cast<uint32_t>(result);
  return *end == '\0';
}

bool XmlDocument::GetTextInt(int32_t* out) const {
  if (current_ == nullptr || out == nullptr) return false;
  const TiXmlNode* child =
      ApartListOf(current_) != nullptr ? FirstChildOf(current_) : current_->FirstChild();
  if (child == nullptr) return false;
  if (!ScanSigned(child->Value(), out)) *out = 0;
  return true;
}

bool XmlDocument::CreatePath(const char* path, bool alwaysCreateLast) {
  if (!writable_) return false;
  TiXmlElement* next = XmlCreatePath(current_, path, alwaysCreateLast);
  if (next == nullptr) return false;
  current_ = next;
  return true;
}

bool XmlDocument::SetAttribute(const char* name, const char* value) {
  if (!writable_ || current_ == nullptr || name == nullptr || value == nullptr) return false;
  current_->SetAttribute(name, value);
  return true;
}

bool XmlDocument::RemoveCurrent() {
  if (!writable_ || current_ == nullptr) return false;
  TiXmlNode* parent = current_->Parent();
  if (parent == nullptr || parent->ToElement() == nullptr) return false;
  if (!parent->RemoveChild(current_)) return false;
  current_ = parent->ToElement();
  return true;
}

bool XmlDocument::Save(const char* fileName) {
  if (!writable_ || document_ == nullptr) return false;
  if (fileName != nullptr) document_->SetValue(fileName);
  const std::string path = document_->ValueStr();
  if (path.empty()) return false;
  TiXmlPrinter printer;
  document_->Accept(&printer);
  std::string data;
  if (byteOrderMark_) data = "\xEF\xBB\xBF";
  data += printer.Str();
  // Written beside the file, flushed and renamed over it: a crash or a full
  // disk leaves the old file as it was.
  return platform::ReplaceFileContents(path.c_str(), data.data(), data.size());
}
