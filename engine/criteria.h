// Package criteria: small trees of conditions read from a package's
// "criteria" and "downloadcriteria" elements and evaluated against a
// snapshot of the patch client's variables.
// Threading: a criterion tree is used by one thread at a time; Evaluate only
// reads it and the snapshot.
#ifndef TRELVAN_ENGINE_CRITERIA_H_
#define TRELVAN_ENGINE_CRITERIA_H_

#include <map>
#include <memory>
#include <vector>

#include "foundation/wide_string.h"

class XmlDocument;

namespace PatchClient {

class iVariableStore;

// Lower-cased variable name to value.
typedef std::map<WideString, WideString> VariableMap;

// Replaces *out with every variable of `store` (none for a null store).
void SnapshotVariables(iVariableStore* store, VariableMap* out);

class iCriterion {
 public:
  virtual ~iCriterion() {}

  // A deep copy; the caller owns it.
  virtual std::unique_ptr<iCriterion> Clone() const = 0;
  // True when the criterion holds for `variables`.
  virtual bool Evaluate(const VariableMap& variables) const = 0;
  // Reads the criterion from the current element, leaving the cursor there.
  // False when the element (or one below it) cannot be read.
  virtual bool ReadXml(XmlDocument* doc) = 0;
  // Writes the criterion into the current element (its children below it),
  // leaving the cursor there. False when the document is not writable.
  virtual bool WriteXml(XmlDocument* doc) const = 0;
  // The element name that creates this kind.
  virtual const char* ElementName() const = 0;
};

// Holds when every child holds (so with no children).
class MatchAll : public iCriterion {
 public:
  MatchAll() = default;
  MatchAll(const MatchAll&) = delete;
  MatchAll& operator=(const MatchAll&) = delete;

  std::unique_ptr<iCriterion> Clone() const override;
  bool Evaluate(const VariableMap& variables) const override;
  bool ReadXml(XmlDocument* doc) override;
  bool WriteXml(XmlDocument* doc) const override;
  const char* ElementName() const override { return "MatchAll"; }

  void add(std::unique_ptr<iCriterion> child) { children_.push_back(std::move(child)); }
  size_t count() const { return children_.size(); }

 private:
  std::vector<std::unique_ptr<iCriterion>> children_;
};

// Holds when its one child does not; without a child it holds.
class MatchInvert : public iCriterion {
 public:
  MatchInvert() = default;
  explicit MatchInvert(std::unique_ptr<iCriterion> child) : child_(std::move(child)) {}
  MatchInvert(const MatchInvert&) = delete;
  MatchInvert& operator=(const MatchInvert&) = delete;

  std::unique_ptr<iCriterion> Clone() const override;
  bool Evaluate(const VariableMap& variables) const override;
  // Reads the first child element only.
  bool ReadXml(XmlDocument* doc) override;
  bool WriteXml(XmlDocument* doc) const override;
  const char* ElementName() const override { return "MatchInvert"; }

 private:
  std::unique_ptr<iCriterion> child_;
};

// Holds when the named variable exists and its value equals the given one,
// A-Z folded.
class MatchVariable : public iCriterion {
 public:
  MatchVariable() = default;
  // `name` is stored lower-cased.
  MatchVariable(const WideString& name, const WideString& value);
  MatchVariable(const MatchVariable&) = delete;
  MatchVariable& operator=(const MatchVariable&) = delete;

  std::unique_ptr<iCriterion> Clone() const override;
  bool Evaluate(const VariableMap& variables) const override;
  // Requires "name" and "value", each at most 511 bytes of valid UTF-8.
  bool ReadXml(XmlDocument* doc) override;
  bool WriteXml(XmlDocument* doc) const override;
  const char* ElementName() const override { return "MatchVariable"; }

  const WideString& name() const { return name_; }
  const WideString& value() const { return value_; }

 private:
  WideString name_;
  WideString value_;
};

// An empty criterion of the kind named `elementName` (compared without
// regard to case), or null for any other name. The caller owns it.
std::unique_ptr<iCriterion> CreateCriterion(const char* elementName);

// The criterion the current element describes, read; null when its name is
// unknown or it does not read. The caller owns it.
std::unique_ptr<iCriterion> ReadCriterion(XmlDocument* doc);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_CRITERIA_H_
