// The property store's file: any content is loaded or refused without harm,
// and what was loaded can be read, changed and written back into a file that
// loads again with the same content.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  // What was written back must load again with every key it holds: saved
  // once more, it comes out byte for byte the same.
  const std::string saved = ReadAll(path);
  QOVAPropStore reread;
  if (!reread.Open(TavroQOVA::QOVAFilePath(path), false)) std::abort();
  std::string value;
  if (!reread.Get("QOVA.System.Fuzz.Value", value) || value != "a<b>&\"c\"") std::abort();
  {
    TavroQOVA::QOVAPropStoreAccess access(reread);
    reread.Put("QOVA.System.Fuzz.Value", value);
  }
  if (ReadAll(path) != saved) std::abort();
  return 0;
}
