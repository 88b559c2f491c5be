// A folder listing read by the client's reader and by the tree-based reader
// it replaced; any difference in records or in how the reading ended aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "RecordText.h"
#include "qova/QOVAFileObj.h"
#include "syncclient/QOVAListingReader.h"

namespace {

template <class Reader>
std::string Read(const std::string& body, std::size_t stopAfter) {
  Reader reader;
  if (!reader.Parse(body)) return "not JSON";
  TavroQOVA::QOVAFileObjList items;
  std::string ending;
  std::size_t collections = 0;
  try {
    reader.Read("R/folder", items, [&](std::size_t index) {
      ending += std::to_string(index) + ",";
      return ++collections < stopAfter;
    });
    ending += "read";
  } catch (const std::exception&) {
    ending += "unreadable";
  }
  return ending + "\n" + qova_fuzz::ListText(items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::size_t stopAfter = size % 3 == 0 ? 1 : 1000000;
  const std::string tree = Read<TavroQOVA::QOVAListingTreeReader>(body, stopAfter);
  const std::string events = Read<TavroQOVA::QOVAListingReader>(body, stopAfter);
  if (tree != events) {
    std::fprintf(stderr, "readers differ\ntree:\n%s\nevents:\n%s\n", tree.c_str(), events.c_str());
    std::abort();
  }
  return 0;
}
