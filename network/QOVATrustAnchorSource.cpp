/*
 * Installs the CA file named in the property store into the transfer layer. Install always rereads
 * the store; InstallOnce does so only while nothing has been installed yet.
 */
#include "network/QOVATrustAnchorSource.h"

#include <atomic>
#include <mutex>
#include <string>

#include "support/QOVAPropStore.h"
#include "vexio/vexio.h"

namespace TavroQOVA {
namespace {

constexpr const char* kStoreKey = "QOVA.System.Network.CAFile";

std::atomic<bool> gInstalled{false};

}  // namespace

void QOVATrustAnchorSource::Install() {
  std::string path;
  try {
    QOVAPropStore& store = QOVAPropStore::Instance();
    QOVAPropStoreAccess access(store);
    store.Get(kStoreKey, path);
  } catch (...) {
    path.clear();  // a store that cannot be read names no anchor
  }
  vexioSetTrustAnchorFile(path.c_str());
  gInstalled = true;
}

void QOVATrustAnchorSource::InstallOnce() {
  if (gInstalled) return;
  static std::once_flag once;
  std::call_once(once, [] {
    // Checked again because a direct call to Install may have run in the meantime.
    if (!gInstalled) Install();
  });
}

}  // namespace TavroQOVA
