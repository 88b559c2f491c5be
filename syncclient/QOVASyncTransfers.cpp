// Asset content: upload (with the size limit, digest and preconditions) and
// download.

#include <exception>

#include "engine/QOVAServerPath.h"
#include "qova/Properties.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVASCSSConfig.h"
#include "qova/QOVASyncServerInf.h"
#include "support/QOVASharedUtils.h"
#include "syncclient/QOVASyncSupport.h"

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
    // upload of a missing file is a caller error all the same.
    std::string digest;
    if (!QOVASharedUtils::GetMD5DigestForFile(localFile, digest, true, kDigestBlock) ||
        digest.empty())
      return QOVAError(QOVA_ERR_INVALID_HANDLE);
    headers.set("Content-MD5", digest);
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

    QOVANetworkSettings settings;
    settings.Timeout(60);
    settings.TryChunkingUploads(true);
    settings.ServerType(QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD);
    return Send(token, headers, &settings, [&](QOVANetwork& network) {
      QOVANetworkResponse response = network.Upload(localFile.GetQOVAFilePath(), url, Properties(),
                                                    headers, progress, context);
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
