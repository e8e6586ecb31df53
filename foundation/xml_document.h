// A cursor over one XML document held by TinyXML: loads a file or parses a
// text, moves a current element along "::"-joined paths and across siblings,
// reads attributes, and (when writable) creates paths, sets attributes,
// removes elements and saves the file. Names and texts are UTF-8; path parts
// and sibling names match element names case-insensitively (ASCII letters).
// Threading: an XmlDocument is used by one thread at a time.
//
// Walking a list of entries (linear in its length):
//   if (doc.ToChildPath("f")) {
//     do {
//       XmlDocument::Position entry = doc.GetPosition();
//       ...read the entry, stepping below it as needed...
//       doc.SetPosition(entry);
//     } while (doc.ToNextSibling("f"));
//     doc.ToParent();  // back on the list element
//   }
#ifndef TRELVAN_FOUNDATION_XML_DOCUMENT_H_
#define TRELVAN_FOUNDATION_XML_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class TiXmlDocument;
class TiXmlElement;
class TiXmlNode;

// Paths are element names joined by "::", each matched case-insensitively
// against whole element names, first match in document order; an empty part
// matches nothing.

// Walks `path` below `start`, creating each part that is missing; once one
// element is created every later part is created too. With
// `alwaysCreateLast` the last part is always created anew (one more element
// of a repeated kind). Created names keep the caller's case, cut to 255
// bytes. Returns the element of the last part; null when `start` or `path`
// is null or a part is empty (nothing is created then).
TiXmlElement* XmlCreatePath(TiXmlElement* start, const char* path, bool alwaysCreateLast);

// TinyXML parses recursively; deeper nesting than this could exhaust a
// thread's stack, and no file of the system comes near it.
constexpr int kXmlMaxDepth = 256;

// Parses `text` (NUL-terminated) into the empty `document` with the guards
// every text from outside needs before it reaches TinyXML: elements nested
// deeper than kXmlMaxDepth (counted as TinyXML reads the markup) are
// refused, and the text is parsed from a copy padded with zero bytes, so
// a UTF-8 lead byte at the end cannot carry TinyXML past the terminator.
// Without a declaration or byte-order mark the text is read as UTF-8. False
// when the nesting is refused, when TinyXML reports an error, or when text
// or a second root element follows the root element; `document` then holds
// whatever TinyXML left in it.
bool XmlParseGuarded(TiXmlDocument* document, const char* text);

// How deeply the elements of `text` nest, counted as XmlParseGuarded counts
// them (as TinyXML reads the markup, in the encoding it would parse the
// text in); the scan stops once the depth passes `limit`, so any result
// above `limit` means deeper than that.
int XmlElementDepth(const char* text, int limit);

class XmlDocument {
 public:
  // Where the cursor stands; see GetPosition. Opaque to callers.
  struct Position {
    TiXmlElement* element = nullptr;
    // Which tree the element belongs to: joining the parts (SetWritable)
    // and closing replace nodes, and a position taken before is refused.
    uint64_t generation = 0;
  };

  // A closed document.
  XmlDocument();

  // Loads the file at `path` ("\" or "/" separators). On success the root
  // element is current. When the load fails: a read-only document is closed;
  // a writable one tries CreateRoot(rootName) and is closed when that fails
  // (a malformed file that left a root element is never replaced).
  XmlDocument(const char* path, bool writable, const char* rootName);

  // A read-only document parsed from `text` (see Parse).
  explicit XmlDocument(const char* text);

  ~XmlDocument();

  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Replaces any document by one parsed from `text`. Fails, leaving the
  // document closed, as XmlParseGuarded does: on an error TinyXML reports,
  // text or a second root element after the root, or elements nested too
  // deeply to parse safely. On success the root element is current. In a
  // big text of plain markup the children of its long lists are parsed on
  // several threads; the cursor sees the same document either way.
  bool Parse(const char* text);

  bool IsOpen() const { return document_ != nullptr; }

  // Appends a root element named `name` ("config" when null) and makes it
  // current. False when closed or when the document already has a root.
  bool CreateRoot(const char* name);

  bool IsWritable() const { return writable_; }
  // Allows changing operations (never in a view of a run, see ReadRuns);
  // only Close clears the flag again. A list
  // parsed apart is joined into the main tree first: the current element
  // stays current (as its copy there), and positions taken before are
  // refused by SetPosition from then on.
  void SetWritable();

  // Deletes the document: closed, no current element, not writable.
  void Close();

  // Navigation. Each returns false and leaves the current element unchanged
  // when it fails.

  // The current element's first child element named exactly `name`
  // (case-sensitive), or its first child element when `name` is null.
  bool ToChild(const char* name);
  // The current element's parent, when that is an element (never the
  // document itself).
  bool ToParent();
  // The first element reached by `path` below the root element.
  bool ToPath(const char* path);
  // The first element reached by `path` below the current element, or the
  // first child element when `path` is null.
  bool ToChildPath(const char* path);
  // The next sibling element after the current one whose whole name equals
  // `name` case-insensitively, or the next sibling element of any name when
  // `name` is null. Constant time per sibling passed, so walking every entry
  // of a list is linear in its length.
  bool ToNextSibling(const char* name);

  // The current element, to come back to with SetPosition after reading
  // below it. Valid while that element is in the document and until the
  // document is closed or joined (SetWritable).
  Position GetPosition() const;
  // Makes `position` current. False (nothing changed) when it holds no
  // element, the document is closed, or it was taken before the document
  // was last closed or joined.
  bool SetPosition(Position position);

  // Reading a long list on several threads at once. The children of the
  // current element come in runs of consecutive children: one run per part
  // when they were parsed apart (see Parse), else a single run.
  class iRunReader {
   public:
    virtual ~iRunReader() = default;
    // Reads run `run` of the children: `view`'s current element holds that
    // run's children, and below each of them all that this document holds
    // there. Called once per run, from several threads at once; `view` is
    // read-only and valid only during the call.
    virtual void ReadRun(size_t run, XmlDocument* view) = 0;
  };
  // How many runs the current element's children come in; 0 when there is
  // no current element.
  size_t RunCount() const;
  // Calls reader->ReadRun for each run, on threads of their own when there
  // are several (here when no thread can be had), and returns once all are
  // done with this document's current element as it was. A single run is
  // read through this document itself. Nothing must change the document
  // meanwhile. Returns RunCount().
  size_t ReadRuns(iRunReader* reader);

  // The current element's name; null when there is none.
  const char* ElementName() const;

  // Attribute readers. Each is false when there is no current element, no
  // name, or no such attribute.

  // Copies the attribute's text and its terminator into `buffer`; false when
  // the text's length is not below `size`.
  bool GetAttribute(const char* name, char* buffer, size_t size) const;
  // A leading decimal number (blanks and a sign allowed, the rest ignored);
  // false when the text does not begin with one. Out-of-range values clamp.
  bool GetAttributeInt(const char* name, int32_t* out) const;
  // Decimal conversion with the rules of a 32-bit strtoul: leading blanks and
  // a sign accepted, out-of-range values clamp to 0xFFFFFFFF. The value is
  // stored in any case; true only when the whole text was consumed (an empty
  // text is 0 and true).
  bool GetAttributeUInt(const char* name, uint32_t* out) const;
  // As GetAttributeUInt with a 64-bit conversion.
  bool GetAttributeUInt64(const char* name, uint64_t* out) const;
  // As GetAttributeUInt in base 16 (an optional 0x prefix is accepted).
  bool GetAttributeHex(const char* name, uint32_t* out) const;
  // The text of the current element's first child as a leading decimal
  // number (0 when there is none; out-of-range values clamp). False when
  // there is no current element or it has no child.
  bool GetTextInt(int32_t* out) const;

  // Changing operations. Each is false when the document is not writable.

  // current = XmlCreatePath(current element, path, alwaysCreateLast); false
  // when that gives null.
  bool CreatePath(const char* path, bool alwaysCreateLast);
  // Sets an attribute of the current element; false when there is none.
  bool SetAttribute(const char* name, const char* value);
  // Removes the current element and makes its parent current. False when
  // there is no current element or it is the root element.
  bool RemoveCurrent();
  // Writes the document to `fileName` (which becomes its file name), or to
  // its own file name when null. The text goes to a temporary file in the
  // same folder, which is flushed and renamed over the target, so a failed
  // save leaves the old file as it was. False when there is no file name or
  // any step fails.
  bool Save(const char* fileName);

 private:
  bool LoadFile(const char* path);
  bool ParseApart(const char* text);
  // Makes `view` a read-only view of `part`, its root element current.
  void ViewPart(TiXmlDocument* part, XmlDocument* view) const;
  void JoinParts();

  // Navigation that sees the parts' children as the list's own.
  TiXmlElement* FirstChildOf(TiXmlElement* element) const;
  TiXmlElement* NextSiblingOf(TiXmlElement* element) const;
  TiXmlElement* FindPath(TiXmlElement* start, const char* path) const;

  // A list parsed apart: its element in document_ is empty, and its
  // children are those of the parts' root elements, in order.
  struct ApartList {
    TiXmlElement* element = nullptr;
    std::vector<TiXmlDocument*> parts;
  };
  const ApartList* ApartListOf(const TiXmlElement* element) const;
  TiXmlElement* ListOfPartRoot(const TiXmlNode* node) const;

  TiXmlDocument* document_ = nullptr;
  // False in a view of a run (see ReadRuns), which frees nothing and
  // never becomes writable.
  bool ownsNodes_ = true;
  std::vector<ApartList> lists_;
  TiXmlElement* current_ = nullptr;
  // Counts the times the nodes were replaced; see Position.
  uint64_t generation_ = 0;
  bool writable_ = false;
  // The loaded file began with a UTF-8 byte-order mark; saves keep it.
  bool byteOrderMark_ = false;
  // The last LoadFile read its file (whether or not it then parsed).
  bool readOk_ = false;
};

#endif  // TRELVAN_FOUNDATION_XML_DOCUMENT_H_
