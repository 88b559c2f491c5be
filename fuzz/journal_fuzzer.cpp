// A journal page handed to GetJournal as the thread's cached page, as the
// client does itself when a read stops at a page of another kind. A "next"
// link is followed once to a closing page, so paging runs too.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzServiceClient.h"
#include "engine/QOVACallData.h"
#include "qova/JsonValue.h"
#include "qova/QOVAFileObj.h"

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
  return 0;
}
