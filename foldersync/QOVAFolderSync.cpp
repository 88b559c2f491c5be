/*
 * Public wrapper that hides a FolderSyncEngine behind a private Impl, so the header exposes no
 * engine types. The constructor builds the engine once; if that throws, impl_ stays empty and
 * later calls give an error, an empty string or nothing. Every method forwards to the engine
 * inside a try block.
 */
#include "qova/QOVAFolderSync.h"

#include <exception>

#include "foldersync/FolderSyncEngine.h"
#include "foldersync/LocalNames.h"

namespace TavroQOVA {

class QOVAFolderSync::Impl {
 public:
  Impl(const QOVAHandle& handle, const std::string& localFolder, const std::string& remoteFolder,
       const QOVAFolderSyncOptions& options)
      : engine(handle, localFolder, remoteFolder, options) {}
  foldersync::FolderSyncEngine engine;
};

namespace {

// Nothing leaves the class as an exception: a failed allocation or an
// unexpected throw becomes the library's error for it.
template <typename Call>
QOVAError Guarded(Call&& call) {
  try {
    // The engine's own result, success or error, passes through unchanged.
    return call();
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

}  // namespace

QOVAFolderSync::QOVAFolderSync(const QOVAHandle& handle, const std::string& localFolder,
                               const std::string& remoteFolder,
                               const QOVAFolderSyncOptions& options) {
  try {
    impl_ = std::make_unique<Impl>(handle, localFolder, remoteFolder, options);
  } catch (...) {
    impl_.reset();  // every call then answers QOVA_ERR_EXCEPTION
  }
}

QOVAFolderSync::~QOVAFolderSync() = default;

QOVAError QOVAFolderSync::SyncOnce() {
  // This check must run before Guarded, since the lambda would otherwise dereference a null impl_.
  if (!impl_) return QOVAError(QOVA_ERR_EXCEPTION);
  return Guarded([this] { return impl_->engine.SyncOnce(); });
}

QOVAError QOVAFolderSync::Follow() {
  if (!impl_) return QOVAError(QOVA_ERR_EXCEPTION);
  return Guarded([this] { return impl_->engine.Follow(); });
}

void QOVAFolderSync::Stop() {
  if (!impl_) return;
  // Stop returns nothing, so a throw here is swallowed without any report.
  try {
    impl_->engine.Stop();
  } catch (...) {
  }
}

std::string QOVAFolderSync::StateFile() const {
  // An empty result does not say whether construction failed or the engine threw.
  if (!impl_) return "";
  try {
    return impl_->engine.StateFile();
  } catch (...) {
    return "";
  }
}

bool QOVAFolderSync::IsUsableLocalName(const std::string& name) {
  // Uses no impl_, so it still answers after a failed construction.
  try {
    return foldersync::IsUsableLocalName(name);
  } catch (...) {
    return false;
  }
}

}  // namespace TavroQOVA
