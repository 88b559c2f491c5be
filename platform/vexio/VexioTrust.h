#pragma once
// The extra trust anchors of a handle: the certificates of a PEM file named by
// the environment variable QOVA_CA_FILE and of the one installed through
// vexioSetTrustAnchorFile (both count when both are set). The environment is
// read for every new handle, so a process may change it between transfers. They come
// on top of the system store and never replace it; nothing here weakens peer
// or host verification.
//
// How a leg applies them (see VexioLeg): the first readable anchor file is
// libcurl's CA file and the system certificates come from the system's hashed
// certificate folder (CA path), and the SSL context function adds every
// anchor to the connection's store. Naming the anchor file matters beyond
// loading it: libcurl reuses a connection or TLS session only for an
// identical CA configuration, so a handle without the anchor never rides on a
// connection that only the anchor made trustworthy.
//
// Thread safety: a VexioTrust is immutable once built and shared by the
// handles and transfers that use it. ForNewHandle keeps parsed files in a
// process-wide cache keyed by path, size and modification time, so creating a
// handle does not parse the same file again. The files are looked at (one
// stat each) at most once per recheck interval (1 s) while their names stay
// the same: a replaced anchor file counts for the handles created after the
// interval, and a handle per request costs no file system call. One mutex of
// this file guards the cache, the last answer and the installed file name; it
// is never held while calling out.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vexio {

class VexioTrust {
 public:
  ~VexioTrust();
  VexioTrust(const VexioTrust&) = delete;
  VexioTrust& operator=(const VexioTrust&) = delete;

  // The anchors for a handle created now; never null (possibly empty).
  static std::shared_ptr<const VexioTrust> ForNewHandle();
  // vexioSetTrustAnchorFile: the installed file for later handles ("" none).
  static void SetInstalledFile(const std::string& path);
  // How long the files of the last answer count as unchanged (1 s); tests
  // shorten or lengthen it.
  static void SetRecheckInterval(std::chrono::steady_clock::duration interval);

  bool Empty() const { return certs_.empty(); }
  const std::vector<std::string>& Files() const { return files_; }
  // The first file that held a certificate ("" when Empty()).
  const std::string& PrimaryFile() const { return primary_; }
  // The folder of hashed system certificates (libcurl's CA path, else
  // OpenSSL's default).
  static const std::string& SystemFolder();

  // libcurl's CURLOPT_SSL_CTX_FUNCTION: adds the anchors to the connection's
  // certificate store. `self` is the VexioTrust (CURLOPT_SSL_CTX_DATA).
  static int AddToContext(void* curl, void* sslContext, void* self);

 private:
  VexioTrust() = default;
  // The cached anchors for the files as they are now on disk (parsed when
  // their size or modification time is new).
  static std::shared_ptr<const VexioTrust> Lookup(std::vector<std::string> files);
  static std::shared_ptr<const VexioTrust> Load(const std::vector<std::string>& files);

  std::vector<std::string> files_;
  std::string primary_;
  std::vector<void*> certs_;  // X509*, owned
};

}  // namespace vexio
