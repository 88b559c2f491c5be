// The property store's file: any content is loaded or refused without harm,
// and what was loaded can be read, changed and written back.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "support/QOVAPropStore.h"

namespace {

// A private folder for the file, removed at exit.
struct Scratch {
  std::string folder;
  Scratch() {
    char name[] = "/tmp/qova_fuzz_store_XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    folder = name;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using TavroQOVA::QOVAPropStore;
  static Scratch scratch;
  const std::string path = scratch.folder + "/QOVAEng.cfg";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  QOVAPropStore store;
  if (!store.Open(TavroQOVA::QOVAFilePath(path), false)) return 0;

  {
    TavroQOVA::QOVAPropStoreAccess access(store);
    std::string text;
    std::int32_t number = 0;
    bool flag = false;
    double real = 0;
    std::list<std::string> items;
    store.Get("QOVA.System.Version", text);
    store.Get("QOVA.System.Network.RetryCnt", number);
    store.Get("QOVA.System.Debug.JournalDumpRaw", flag);
    store.Get("QOVA.System.Network.Timeout", real);
    store.GetList("QOVA.User.https:__svc_example.u.Exclusions", items);
    store.Put("QOVA.System.Fuzz.Value", std::string("a<b>&\"c\""));
    store.PutList("QOVA.System.Fuzz.List", std::list<std::string>{"x", "y"});
    store.Remove("QOVA.System.Network");
  }
  // What was written back must load again and keep the value.
  QOVAPropStore reread;
  if (!reread.Open(TavroQOVA::QOVAFilePath(path), false)) std::abort();
  std::string value;
  if (!reread.Get("QOVA.System.Fuzz.Value", value) || value != "a<b>&\"c\"") std::abort();
  return 0;
}
