// A journal page handed to GetJournal as the thread's cached page, as the
// client does itself when a read stops at a page of another kind. A "next"
// link is followed once to a closing page, so paging runs too. The page is
// also read by the tree-based reader the client's reader replaced; any
// difference in records, list values, positions or outcome aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzServiceClient.h"
#include "RecordText.h"
#include "engine/QOVACallData.h"
#include "qova/JsonValue.h"
#include "qova/QOVAFileObj.h"
#include "syncclient/QOVAJournalPageReader.h"
#include "syncclient/QOVAJournalTreeReader.h"

namespace {

// A read of `page` as the first page of a read, as text.
template <class Reader>
std::string Read(const std::string& page) {
  std::string position = "p", next = "n";
  TavroQOVA::QOVAJournalRead read(position, next);
  TavroQOVA::QOVAFileObjList changes;
  Reader reader;
  if (!reader.Parse(page)) return "not JSON";
  const int outcome = static_cast<int>(reader.Apply(read, changes));
  return std::to_string(outcome) + "|" + read.Url + "|" + position + "|" + next + "|" +
         std::to_string(read.FullListing) + std::to_string(read.UserJournal) + "\n" +
         qova_fuzz::ListText(changes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qova_fuzz::Fixture fixture;
  const std::string page(reinterpret_cast<const char*>(data), size);
  fixture.client.answer = [](const std::string&) {
    return qova_fuzz::Answer(200, R"({"userJournal":true,"_links":{}})");
  };
  TavroQOVA::SetCallData("cachedJournalPage", TavroQOVA::JsonValue(page));
  std::string position = "https://svc.example/api/v1/journal?since=5";
  TavroQOVA::QOVAFileObjList changes;
  std::string next;
  fixture.client.GetJournal(fixture.handle, position, size % 2 ? "top/sub" : "", changes, next);
  // A page of the other kind is kept for the next read; each input stands alone.
  TavroQOVA::EraseCallData("cachedJournalPage");

  const std::string tree = Read<TavroQOVA::QOVAJournalTreeReader>(page);
  const std::string events = Read<TavroQOVA::QOVAJournalPageReader>(page);
  if (tree != events) {
    std::fprintf(stderr, "readers differ\ntree:\n%s\nevents:\n%s\n", tree.c_str(), events.c_str());
    std::abort();
  }
  return 0;
}
