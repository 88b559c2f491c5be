// Asset content: upload (with the size limit, digest and preconditions) and
// download.

#include <boost/make_shared.hpp>
#include <exception>
#include <fstream>
#include <memory>

#include "engine/QOVAServerPath.h"
#include "qova/Properties.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVASCSSConfig.h"
#include "qova/QOVASyncServerInf.h"
#include "support/QOVASharedUtils.h"
#include "syncclient/QOVASyncHeaderGenerator.h"
#include "syncclient/QOVASyncSupport.h"
#include "syncclient/QOVAUploadDigest.h"

namespace TavroQOVA {
namespace {

const std::uint32_t kDigestBlock = 1048576;

}  // namespace

QOVAError QOVASyncServerInf::UploadAsset(QOVAAuthHandle auth, QOVAFilePath localFile,
                                         const std::string& folder, const std::string& name,
                                         const std::string& etag, const std::string& creationTime,
                                         const std::string& modificationTime,
                                         QOVAProgressCallback progress, void* context) {
  try {
    QOVASCSSConfig config;
    GetSCSSSConfig(auth, config);
    if (localFile.FileSize() > config.maxUploadSize) return QOVAError(QOVA_ERR_FILE_TOO_LARGE);

    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    std::string url = ResourceURL(auth, MakeServerPath(folder, name), false);

    Properties headers;
    if (!etag.empty())
      headers.set("If-Match", syncclient::QuoteETag(etag));
    else
      // A new upload must not replace an asset that appeared meanwhile.
      headers.set("If-None-Match", "\"*\"");
    // The digest function treats a missing file as "nothing to do"; an
    // upload of a missing file is a caller error all the same. A file of more
    // than one block is hashed while it is sent: the commit carries the digest.
    std::string digest;
    std::shared_ptr<QOVAUploadDigest> pending;
    if (localFile.FileSize() > kDigestBlock) {
      if (!std::ifstream(localFile.GetQOVAFilePath(), std::ios::binary))
        return QOVAError(QOVA_ERR_INVALID_HANDLE);
      pending = std::make_shared<QOVAUploadDigest>(localFile, kDigestBlock);
    } else {
      if (!QOVASharedUtils::GetMD5DigestForFile(localFile, digest, true, kDigestBlock) ||
          digest.empty())
        return QOVAError(QOVA_ERR_INVALID_HANDLE);
      headers.set("Content-MD5", digest);
    }
    const std::string mime = localFile.GetMimeString();
    if (!mime.empty()) headers.set("Content-Type", mime);

    // The times are service time stamps ("2013-05-06T14:22:10Z"): encoded in
    // full, so a time text cannot add parameters of its own to the query.
    const std::string created = syncclient::Encoded(creationTime, false);
    const std::string updated = syncclient::Encoded(modificationTime, false);
    if (!creationTime.empty() && !modificationTime.empty())
      url += "?syncCreated=" + created + "&syncUpdated=" + updated;
    else if (!modificationTime.empty())
      url += "?syncUpdated=" + updated;
    else if (!creationTime.empty())
      url += "?syncCreated=" + created;

    // The client's settings carry the application's retry choices (pause,
    // count, decision): an upload whose answer was lost keeps them, and only
    // the transfer's own time-out and chunking are set here.
    QOVASyncNetworkSettings settings(NetworkSettings());
    settings.Timeout(60);
    settings.TryChunkingUploads(true);
    settings.ServerType(QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD);
    if (pending) {
      auto generator =
          boost::make_shared<QOVASyncHeaderGenerator>(Properties(), std::string(), this);
      generator->DeferDigest(pending);
      settings.HeaderGenerator(generator);
    }
    return Send(token, headers, &settings, [&](QOVANetwork& network) {
      QOVANetworkResponse response = network.Upload(localFile.GetQOVAFilePath(), url, Properties(),
                                                    headers, progress, context);
      if (pending) {
        // The commit already waited for it; a failed upload needs none.
        if (response.Succeeded()) digest = pending->Get();
        pending.reset();
        if (response.Succeeded() && digest.empty()) return QOVAError(QOVA_ERR_INVALID_HANDLE);
      }
      try {
        Properties answered = response.Header();
        answered.set("Content-MD5", digest);
        response.Header(answered);
      } catch (...) {
      }
      return QOVAError(response);
    });
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::DownloadAsset(QOVAAuthHandle auth, const std::string& folder,
                                           const std::string& name, QOVAFilePath destination,
                                           QOVAProgressCallback progress, void* context,
                                           std::string& etag) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    const std::string url = ResourceURL(auth, MakeServerPath(folder, name), false);
    Properties headers;
    headers.set("Accept", "application/octet-stream");
    QOVAError result = Send(token, headers, nullptr, [&](QOVANetwork& network) {
      return network.Download(url, destination.GetQOVAFilePath(), Properties(), headers, progress,
                              context);
    });
    try {
      if (!result.IsError() && result.Header().has("ETag", true))
        etag = result.Header().get("ETag", "", true);
    } catch (const std::exception&) {
      result = syncclient::ParseFailure("Error parsing assest download response");
    }
    return result;
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

}  // namespace TavroQOVA
