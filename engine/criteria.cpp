/*
 * Turns XML elements into a tree of condition objects, tests that tree against a variable map, and
 * can copy it or write it out again. Reading is a recursion between ReadCriterion, which picks the
 * class from the element name, and that class's ReadXml, which calls ReadCriterion for nested
 * elements. Callers rely on the cursor coming back to the element they were on. A nested element
 * that fails to read fails its parents too.
 */
#include "engine/criteria.h"

#include <utility>

#include "engine/record_xml.h"
#include "engine/variable_store.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

// Folds A-Z only, independent of locale. The end of the shorter name counts as a difference:
// "MatchAllx" against "MatchAll" fails at 'x' versus the terminator. Neither pointer may be null.
bool SameNameNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Creates an element named for `child` below the current one, writes the
// child into it and returns to the current element.
bool WriteChild(XmlDocument* doc, const iCriterion& child) {
  const XmlDocument::Position here = doc->GetPosition();
  if (!doc->CreatePath(child.ElementName(), true)) return false;
  const bool written = child.WriteXml(doc);
  // Without this the next sibling would be created inside this child instead of beside it.
  doc->SetPosition(here);
  return written;
}

}  // namespace

void SnapshotVariables(iVariableStore* store, VariableMap* out) {
  out->clear();
  std::vector<std::pair<WideString, WideString>> pairs;
  CopyVariables(store, &pairs);
  // A name that occurs twice keeps its last value.
  for (auto& pair : pairs) (*out)[std::move(pair.first)] = std::move(pair.second);
}

std::unique_ptr<iCriterion> MatchAll::Clone() const {
  std::unique_ptr<MatchAll> copy(new MatchAll());
  for (const auto& child : children_) copy->add(child->Clone());
  return copy;
}

bool MatchAll::Evaluate(const VariableMap& variables) const {
  for (const auto& child : children_) {
    if (!child->Evaluate(variables)) return false;
  }
  return true;
}

// Children are appended to those already held, and those read before a failure stay in this
// object; ReadCriterion then drops it whole.
bool MatchAll::ReadXml(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  const XmlDocument::Position here = doc->GetPosition();
  if (!doc->ToChild(nullptr)) return true;
  bool ok = true;
  do {
    std::unique_ptr<iCriterion> child = ReadCriterion(doc);
    if (child == nullptr) {
      ok = false;
      break;
    }
    // ReadCriterion left the cursor on the child itself, which is what lets ToNextSibling step to
    // the one after it.
    add(std::move(child));
  } while (doc->ToNextSibling(nullptr));
  doc->SetPosition(here);
  return ok;
}

bool MatchAll::WriteXml(XmlDocument* doc) const {
  if (doc == nullptr || !doc->IsWritable()) return false;
  for (const auto& child : children_) {
    if (!WriteChild(doc, *child)) return false;
  }
  return true;
}

std::unique_ptr<iCriterion> MatchInvert::Clone() const {
  return std::unique_ptr<iCriterion>(new MatchInvert(child_ ? child_->Clone() : nullptr));
}

bool MatchInvert::Evaluate(const VariableMap& variables) const {
  return !(child_ && child_->Evaluate(variables));
}

bool MatchInvert::ReadXml(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  const XmlDocument::Position here = doc->GetPosition();
  // Unlike MatchAll, an inversion with nothing below it is an error when read.
  if (!doc->ToChild(nullptr)) return false;
  child_ = ReadCriterion(doc);
  doc->SetPosition(here);
  return child_ != nullptr;
}

bool MatchInvert::WriteXml(XmlDocument* doc) const {
  if (doc == nullptr || !doc->IsWritable()) return false;
  return child_ == nullptr || WriteChild(doc, *child_);
}

MatchVariable::MatchVariable(const WideString& name, const WideString& value)
    : name_(name), value_(value) {
  // Evaluate looks the name up by exact key among lower-cased names, so an upper-case letter left
  // here would find nothing.
  name_.ToLower();
}

std::unique_ptr<iCriterion> MatchVariable::Clone() const {
  return std::unique_ptr<iCriterion>(new MatchVariable(name_, value_));
}

bool MatchVariable::Evaluate(const VariableMap& variables) const {
  const auto found = variables.find(name_);
  if (found == variables.end()) return false;
  return value_.CompareNoCase(found->second.Text()) == 0;
}

bool MatchVariable::ReadXml(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  Utf8Text name, value;
  if (!ReadTextAttribute(*doc, "name", kRecordTextLimit, &name)) return false;
  if (!ReadTextAttribute(*doc, "value", kRecordTextLimit, &value)) return false;
  WideString wideName(name.get());
  WideString wideValue(value.get());
  // Malformed UTF-8 converts to no text at all; such a condition is unreadable.
  if (wideName.IsEmpty() || wideValue.IsEmpty()) return false;
  wideName.ToLower();
  // The members change only once both texts have converted, so a failed read leaves the earlier
  // condition intact.
  name_ = std::move(wideName);
  value_ = std::move(wideValue);
  return true;
}

bool MatchVariable::WriteXml(XmlDocument* doc) const {
  if (doc == nullptr || !doc->IsWritable()) return false;
  const char* name = name_.Utf8();
  const char* value = value_.Utf8();
  return doc->SetAttribute("name", name != nullptr ? name : "") &&
         doc->SetAttribute("value", value != nullptr ? value : "");
}

std::unique_ptr<iCriterion> CreateCriterion(const char* elementName) {
  if (elementName == nullptr) return nullptr;
  if (SameNameNoCase(elementName, "MatchAll")) return std::unique_ptr<iCriterion>(new MatchAll());
  if (SameNameNoCase(elementName, "MatchInvert")) {
    return std::unique_ptr<iCriterion>(new MatchInvert());
  }
  if (SameNameNoCase(elementName, "MatchVariable")) {
    return std::unique_ptr<iCriterion>(new MatchVariable());
  }
  return nullptr;
}

// An object whose ReadXml fails is destroyed here with any children it had read, so callers get a
// complete criterion or null.
std::unique_ptr<iCriterion> ReadCriterion(XmlDocument* doc) {
  if (doc == nullptr) return nullptr;
  std::unique_ptr<iCriterion> criterion = CreateCriterion(doc->ElementName());
  if (criterion == nullptr || !criterion->ReadXml(doc)) return nullptr;
  return criterion;
}

}  // namespace PatchClient
