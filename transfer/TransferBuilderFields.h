/*
 * Settings common to every builder kind, filled by TransferBuilderImpl's setters and passed whole
 * to each request constructor by build.
 */
#pragma once
// What every builder stores and every request copies. A plain value.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vexio/vexio.h"

namespace movra {

class TransferEngine;
class TransferHeaderGenerator;
class TransferRetryPolicy;

struct TransferBuilderFields {
  std::string url;
  // Keyed by name, so a repeated header name keeps only its last value.
  std::map<std::string, std::string> headers;
  boost::shared_ptr<TransferHeaderGenerator> generator;
  // A vector rather than a map so order and repeated names survive.
  std::vector<std::pair<std::string, std::string> > parameters;
  int timeout = 0;
  std::string tag;
  std::map<std::string, std::string> properties;
  boost::shared_ptr<TransferRetryPolicy> retryPolicy;
  vexio_priority priority = vexio_priority_2;
  boost::weak_ptr<TransferEngine> engine;
};

}  // namespace movra
