#include "qova/Properties.h"

#include <locale>
#include <utility>

namespace TavroQOVA {
namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b, const std::ctype<char>& ctype) {
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (ctype.toupper(a[i]) != ctype.toupper(b[i])) return false;
  }
  return true;
}

}  // namespace

Properties::Properties() = default;
Properties::Properties(const std::map<std::string, std::string>& values) : Values(values) {}
Properties::Properties(const Properties& other) = default;
Properties::Properties(Properties&& other) noexcept = default;
Properties::~Properties() = default;

Properties& Properties::operator=(const Properties& other) {
  if (this != &other) Values = other.Values;
  return *this;
}

Properties& Properties::operator=(Properties&& other) noexcept {
  if (this != &other) Values = std::move(other.Values);
  return *this;
}

void Properties::set(const std::string& key, const std::string& value) { Values[key] = value; }

void Properties::set(const std::map<std::string, std::string>& values) {
  if (&values != &Values) Values = values;
}

// A linear scan in key order rather than a tree search: with case ignored
// several entries may match, and the first one in key order must win (so
// "Content-Type" is found before "Content-type").
std::map<std::string, std::string>::const_iterator Properties::Find(const std::string& key,
                                                                    bool ignoreCase) const {
  if (!ignoreCase) return Values.find(key);
  // The facet is taken per lookup so a locale installed later by the
  // application is honoured.
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  for (auto it = Values.begin(); it != Values.end(); ++it) {
    if (SameIgnoringCase(it->first, key, ctype)) return it;
  }
  return Values.end();
}

std::string Properties::get(const std::string& key, const std::string& defaultValue,
                            bool ignoreCase) const {
  const auto it = Find(key, ignoreCase);
  return it == Values.end() ? defaultValue : it->second;
}

const std::map<std::string, std::string>& Properties::get() const { return Values; }

bool Properties::has(const std::string& key, bool ignoreCase) const {
  return Find(key, ignoreCase) != Values.end();
}

bool Properties::hasSameKeys(const Properties& other) const {
  return Values.size() == other.Values.size();
}

void Properties::clear() { Values.clear(); }

std::string Properties::asString() const {
  std::string text;
  for (const auto& entry : Values) {
    text += entry.first;
    text += ':';
    text += entry.second;
    text += ',';
  }
  return text;
}

bool Properties::operator==(const Properties& other) const {
  if (Values.size() != other.Values.size()) return false;
  for (const auto& entry : Values) {
    const auto found = other.Find(entry.first, true);
    if (found == other.Values.end() || found->second != entry.second) return false;
  }
  return true;
}

}  // namespace TavroQOVA
