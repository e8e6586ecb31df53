/*
 * Moves product records between memory and XML by walking one document cursor. ReadXml and
 * WriteXml call themselves for each dependency, so a whole tree goes through the same code at
 * every level. The loops over siblings go on from positions saved beforehand, which is why the
 * cursor is put back after each nested read or write. ReadProductList works on the element that
 * ToProductList finds. The built-in patcher takes the same road: its text is composed, parsed and
 * given to ReadXml.
 */
#include "engine/product_description.h"

#include "engine/record_xml.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. A prefix does not match:
// "prod" against "product" ends at '\0' against 'u'.
bool NameIs(const char* name, const char* wanted) {
  if (name == nullptr) return false;
  for (;; ++name, ++wanted) {
    char a = *name, b = *wanted;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
    if (a == '\0') return true;
  }
}

void AppendEscaped(std::string* out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      default: *out += *p;
    }
  }
}

}  // namespace

bool ProductSpec::ReadXml(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  if (!ReadTextAttribute(*doc, "name", kRecordTextLimit, &name_)) return false;
  if (!ReadTextAttribute(*doc, "description", kRecordTextLimit, &description_)) return false;
  if (!ReadTextAttribute(*doc, "prodfile", kRecordTextLimit, &productFile_)) return false;
  if (!ReadRepoList(doc, "manifestrepos", &manifestRepositories_)) return false;
  std::vector<std::unique_ptr<ProductSpec>>* dependencies = &dependencies_;
  // A product without "depends" still reads, since only kFailed counts as failure. Dependencies
  // read before a broken one stay in the list.
  return WalkChildren(doc, "depends", "product", [dependencies](XmlDocument* d) {
           std::unique_ptr<ProductSpec> dependency(new ProductSpec());
           if (!dependency->ReadXml(d)) return false;
           dependencies->push_back(std::move(dependency));
           return true;
         }) != ChildWalk::kFailed;
}

bool ProductSpec::WriteXml(XmlDocument* doc) const {
  if (doc == nullptr || !doc->IsOpen() || !doc->IsWritable()) return false;
  const XmlDocument::Position here = doc->GetPosition();
  if (!doc->SetAttribute("name", name_.str().c_str()) ||
      !doc->SetAttribute("description", description_.str().c_str()) ||
      !doc->SetAttribute("prodfile", productFile_.str().c_str())) {
    return false;
  }
  if (manifestRepositories_.empty()) return false;
  bool ok = doc->CreatePath("manifestrepos", false);
  if (ok) {
    const XmlDocument::Position repos = doc->GetPosition();
    for (const RepoUrl& repo : manifestRepositories_) {
      ok = doc->CreatePath("repo", true) && repo.WriteXml(doc);
      // Back to the container before `ok` is looked at, so the next "repo" is created beside this
      // one and not inside it.
      doc->SetPosition(repos);
      if (!ok) break;
    }
  }
  // "depends" belongs beside "manifestrepos", so the cursor has to leave the latter first.
  doc->SetPosition(here);
  if (ok && !dependencies_.empty()) {
    ok = doc->CreatePath("depends", false);
    if (ok) {
      const XmlDocument::Position depends = doc->GetPosition();
      for (const auto& dependency : dependencies_) {
        ok = doc->CreatePath("product", true) && dependency->WriteXml(doc);
        doc->SetPosition(depends);
        if (!ok) break;
      }
    }
    doc->SetPosition(here);
  }
  return ok;
}

void ProductSpec::copyFrom(const ProductSpec& source) {
  if (&source == this) return;
  name_ = source.name_;
  description_ = source.description_;
  productFile_ = source.productFile_;
  manifestRepositories_ = source.manifestRepositories_;
}

void ReadProductList(XmlDocument* doc, std::vector<ProductSpec>* out) {
  if (doc == nullptr || !doc->IsOpen()) return;
  const XmlDocument::Position here = doc->GetPosition();
  if (doc->ToChildPath("prod")) {
    do {
      const XmlDocument::Position entry = doc->GetPosition();
      out->emplace_back();
      out->back().ReadXml(doc);
      // ToNextSibling goes on from the current element, so the cursor must stand on this entry
      // whatever the read did.
      doc->SetPosition(entry);
    } while (doc->ToNextSibling("prod"));
  }
  doc->SetPosition(here);
}

bool ToProductList(XmlDocument* doc) {
  if (doc == nullptr || !doc->IsOpen()) return false;
  const XmlDocument::Position here = doc->GetPosition();
  // Repositories give the list as the root's child, and also as the root.
  if (doc->ToPath("productList")) return true;
  // Climbs until there is no parent, which leaves the cursor on the root for the name test below.
  while (doc->ToParent()) {
  }
  if (NameIs(doc->ElementName(), "productList")) return true;
  doc->SetPosition(here);
  return false;
}

std::string BuiltInPatcherXml(const char* serviceAddress) {
  std::string xml =
      "<OstrelMFT><product name=\"patcher\" description=\"BraskOstrel Patch Client\" "
      "prodfile=\"patcher.prod\"><manifestrepos><repo url=\"";
  // A null address counts as empty, which gives the url "/products/patcher/manifest/".
  AppendEscaped(&xml, serviceAddress != nullptr ? serviceAddress : "");
  xml += "/products/patcher/manifest/\"/></manifestrepos></product></OstrelMFT>";
  return xml;
}

bool ReadBuiltInPatcher(const char* serviceAddress, ProductSpec* out) {
  XmlDocument doc(BuiltInPatcherXml(serviceAddress).c_str());
  return doc.ToPath("product") && out->ReadXml(&doc);
}

}  // namespace PatchClient
