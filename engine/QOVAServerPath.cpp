/*
 * Joins and tidies server paths and builds the per-user property store keys. Each key function
 * goes through UserKeyPrefix, which joins the cleaned sync base and user id, so the journal,
 * exclusion and mount keys of one user share one prefix.
 */
#include "engine/QOVAServerPath.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>

namespace TavroQOVA {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string UserKeyPrefix(const std::string& syncBase, const std::string& userId) {
  return "QOVA.User." + UserKeyBase(syncBase) + "." + UserKeyId(userId) + ".SS.";
}

}  // namespace

std::string MakeServerPath(const std::string& base, const std::string& name) {
  if (name.empty()) return base;
  std::string joined = base;
  if (joined.empty() || !IsSeparator(joined.back())) joined.push_back('/');
  // Separators inside `name` are kept as they are: base "/root" with name "\a\b" gives
  // "/root/a\b".
  joined.append(name, IsSeparator(name.front()) ? 1 : 0, std::string::npos);
  return joined;
}

void NormalizeServerPath(std::string& path) {
  while (!path.empty() && IsSeparator(path.back())) path.pop_back();
  size_t start = 0;
  while (start < path.size() && IsSeparator(path[start])) ++start;
  path.erase(0, start);
  // Separators are stripped before the backslashes are turned into slashes, so "\a\b\" becomes
  // "a/b".
  boost::replace_all(path, "\\", "/");
}

std::string UserKeyBase(const std::string& syncBase) {
  std::string base = boost::replace_all_copy(syncBase, ".", "_");
  if (!base.empty() && IsSeparator(base.back())) base.pop_back();
  boost::erase_all(base, "https://");
  return base;
}

std::string UserKeyId(const std::string& userId) {
  return boost::replace_all_copy(userId, ".", "_");
}

std::string JournalPositionKey(const std::string& syncBase, const std::string& userId,
                               const std::string& filterPath) {
  const size_t slash = filterPath.find_last_of('/');
  std::string filter = slash == std::string::npos ? filterPath : filterPath.substr(slash + 1);
  // For example, "/docs/v1.2" gives "v1_2", and "/docs/" leaves an empty last component, which
  // gives "user_root".
  if (filter.empty() || filter == "/") filter = "user_root";
  boost::replace_all(filter, ".", "_");
  return UserKeyPrefix(syncBase, userId) + "Journal." + filter + ".Next";
}

std::string ExclusionKey(const std::string& syncBase, const std::string& userId) {
  return UserKeyPrefix(syncBase, userId) + "Excludes";
}

std::string MountTableKey(const std::string& syncBase, const std::string& userId) {
  return UserKeyPrefix(syncBase, userId) + "Mounts";
}

}  // namespace TavroQOVA
