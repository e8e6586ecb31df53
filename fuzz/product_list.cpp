// A repository's product list, as the engine reads it before any check data
// vouches for it: the size and nesting guards, the parse, the list element,
// every entry with its dependencies, the engine's copy of the list and the
// built-in patcher description written back out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/product_description.h"
#include "engine/product_list.h"
#include "engine/remote_xml.h"
#include "foundation/xml_document.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace PatchClient;
  fuzz_support::DiscardingLogger log;
  XmlDocument doc;
  if (ParseRemoteXml(data, size, "productlist", &log, &doc) != kRemoteXmlOk) return 0;
  if (!ToProductList(&doc)) return 0;
  std::vector<ProductSpec> products;
  ReadProductList(&doc, &products);
  ProductArray array;
  array.fill(products);
  for (int i = -1; i <= array.getCount(); ++i) {
    array.getName(i);
    array.getDescription(i);
    array.getProdFile(i);
    ProductSpec copy;
    if (array.getProduct(i, &copy)) {
      // Written into a fresh document and read back, as a selected product
      // goes into the configuration file.
      XmlDocument out("<PatchConfig/>");
      out.SetWritable();
      if (copy.WriteXml(&out)) {
        ProductSpec again;
        again.ReadXml(&out);
      }
    }
  }
  return 0;
}
