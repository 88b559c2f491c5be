#pragma once
// The outcome of one transfer as the kit reports it.
//
// Thread safety: a plain value with no lock; it is handed from the transfer
// layer's thread to its single owner.

#include <boost/optional.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace movra {

typedef std::vector<std::pair<std::string, std::string> > HeaderList;
typedef std::map<std::string, std::string> PropertyMap;

class TransferResponse {
 public:
  virtual ~TransferResponse() {}
  virtual std::string tag() const = 0;
  virtual boost::optional<std::string> property(const std::string& name) const = 0;
  virtual uint64_t contentLength() const = 0;
  // In arrival order; a name may repeat.
  virtual const HeaderList& headers() const = 0;
  virtual const std::string& body() const = 0;
  // Not cancelled and a status from 200 to 299.
  virtual bool succeeded() const = 0;
  virtual int statusCode() const = 0;
  virtual const std::string& errorMessage() const = 0;
  virtual bool cancelled() const = 0;
  virtual uint16_t retryCount() const = 0;
};

}  // namespace movra
