/*
 * Fills loose and pack entries from the attributes of the current XML element. Each ReadXml first
 * resets the entry, then sets a mark beside each value it could read, so a later has() tells an
 * absent attribute from one given as 0. Both kinds share the templates for lengths, time and hash.
 */
#include "engine/file_entry.h"

#include "engine/record_xml.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

// "ul", then "cl", which takes "ul"'s value and mark when it is absent.
template <typename Entry>
void ReadLengths(const XmlDocument& doc, Entry* entry) {
  // Must come before "cl", which falls back on this value: "ul" of 40 with no "cl" gives 0x40 = 64
  // for both lengths, and both marks.
  if (ReadHexAttribute(doc, "ul", &entry->uncompressedLength)) {
    entry->marks |= kMarkUncompressedLength;
  }
  if (ReadHexAttribute(doc, "cl", &entry->storedLength)) {
    entry->marks |= kMarkStoredLength;
  } else if (entry->has(kMarkUncompressedLength)) {
    entry->storedLength = entry->uncompressedLength;
    entry->marks |= kMarkStoredLength;
  }
}

template <typename Entry>
void ReadTimeAndHash(const XmlDocument& doc, Entry* entry) {
  // Read as 32 bits and then widened to the entry's 64-bit field.
  uint32_t time = 0;
  if (ReadHexAttribute(doc, "t", &time)) {
    entry->time = time;
    entry->marks |= kMarkTime;
  }
  if (ReadHexAttribute(doc, "rh", &entry->dataHash)) entry->marks |= kMarkDataHash;
}

}  // namespace

bool FileEntry::ReadXml(XmlDocument* doc) {
  *this = FileEntry();
  // The reset has already happened, so a false return leaves an empty entry and not the old one.
  if (doc == nullptr || !doc->IsOpen()) return false;
  if (ReadTextAttribute(*doc, "n", kFileNameLimit, &name)) marks |= kMarkName;
  ReadLengths(*doc, this);
  if (ReadSignedAttribute(*doc, "ct", &compressionType)) marks |= kMarkCompressionType;
  ReadTimeAndHash(*doc, this);
  // ToChildPath moves the document to the child, so the position is put back whether or not the
  // signature could be read.
  const XmlDocument::Position here = doc->GetPosition();
  if (doc->ToChildPath("sig")) {
    if (signature.ReadXml(doc)) marks |= kMarkSignature;
    doc->SetPosition(here);
  }
  return true;
}

void FileEntry::setRemotePath(const char* path) {
  remotePath.assign(path);
  marks |= kMarkRemotePath;
}

bool PackFileEntry::ReadXml(XmlDocument* doc) {
  *this = PackFileEntry();
  if (doc == nullptr || !doc->IsOpen()) return false;
  if (ReadHexAttribute(*doc, "ph", &idHigh)) marks |= kMarkIdHigh;
  if (ReadHexAttribute(*doc, "sh", &idLow)) marks |= kMarkIdLow;
  ReadLengths(*doc, this);
  if (ReadSignedAttribute(*doc, "ct", &compressionType)) marks |= kMarkCompressionType;
  if (ReadSignedAttribute(*doc, "ft", &packCompressionType)) marks |= kMarkPackCompression;
  uint32_t metadataLengthValue = 0;
  if (ReadHexAttribute(*doc, "ml", &metadataLengthValue)) {
    metadataLength = static_cast<uint16_t>(metadataLengthValue);
    marks |= kMarkMetadataLength;
  }
  if (ReadHexAttribute(*doc, "mc", &metadataHash)) marks |= kMarkMetadataHash;
  ReadTimeAndHash(*doc, this);
  return true;
}

void PackFileEntry::setRemotePath(const char* path) {
  remotePath.assign(path);
  marks |= kMarkRemotePath;
}

}  // namespace PatchClient
