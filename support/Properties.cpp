/*
 * Holds string properties in a std::map ordered by key and finds them either exactly, by tree
 * search, or ignoring case, by a scan that compares characters through the global locale's ctype
 * facet. get and has both go through Find, so they follow the same match rule, and set overwrites
 * the value of a key already present.
 */
#include "qova/Properties.h"

#include <locale>
#include <utility>

namespace TavroQOVA {
namespace {

// Upper-cases each character pair through the given facet; strings of different length never
// match.
bool SameIgnoringCase(const std::string& a, const std::string& b, const std::ctype<char>& ctype) {
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (ctype.toupper(a[i]) != ctype.toupper(b[i])) return false;
  }
  return true;
}

}  // namespace

Properties::Properties() = default;
Properties::Properties(const std::map<std::string, std::string>& values) : values_(values) {}
Properties::Properties(const Properties& other) = default;
Properties::Properties(Properties&& other) noexcept = default;
Properties::~Properties() = default;

Properties& Properties::operator=(const Properties& other) {
  if (this != &other) values_ = other.values_;
  return *this;
}

Properties& Properties::operator=(Properties&& other) noexcept {
  if (this != &other) values_ = std::move(other.values_);
  return *this;
}

void Properties::set(const std::string& key, const std::string& value) { values_[key] = value; }

void Properties::set(const std::map<std::string, std::string>& values) {
  // Comparing addresses skips assigning the map to itself, as in p.set(p.get()).
  if (&values != &values_) values_ = values;
}

// A linear scan in key order rather than a tree search: with case ignored
// several entries may match, and the first one in key order must win (so
// "Content-Type" is found before "Content-type").
std::map<std::string, std::string>::const_iterator Properties::Find(const std::string& key,
                                                                    bool ignoreCase) const {
  if (!ignoreCase) return values_.find(key);
  // The facet is taken per lookup so a locale installed later by the
  // application is honoured.
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (SameIgnoringCase(it->first, key, ctype)) return it;
  }
  return values_.end();
}

std::string Properties::get(const std::string& key, const std::string& defaultValue,
                            bool ignoreCase) const {
  const auto it = Find(key, ignoreCase);
  // The default is returned by copy when nothing matches, so the result never refers into the map.
  return it == values_.end() ? defaultValue : it->second;
}

const std::map<std::string, std::string>& Properties::get() const { return values_; }

bool Properties::has(const std::string& key, bool ignoreCase) const {
  return Find(key, ignoreCase) != values_.end();
}

bool Properties::hasSameKeys(const Properties& other) const {
  return values_.size() == other.values_.size();
}

void Properties::clear() { values_.clear(); }

std::string Properties::asString() const {
  std::string text;
  // Each entry becomes key, colon, value and a comma, so {a:1, b:2} gives "a:1,b:2," and an empty
  // map gives an empty string.
  for (const auto& entry : values_) {
    text += entry.first;
    text += ':';
    text += entry.second;
    text += ',';
  }
  return text;
}

bool Properties::operator==(const Properties& other) const {
  if (values_.size() != other.values_.size()) return false;
  for (const auto& entry : values_) {
    // Keys are looked up in other ignoring case, so {"A":"x"} equals {"a":"x"}; values must match
    // exactly.
    const auto found = other.Find(entry.first, true);
    if (found == other.values_.end() || found->second != entry.second) return false;
  }
  return true;
}

}  // namespace TavroQOVA
