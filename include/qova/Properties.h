#pragma once
// A string-to-string dictionary for HTTP headers, query parameters, form fields
// and the extra values passed along with a request. Keys are stored exactly as
// given (two keys differing only in case are two entries); lookups may ignore
// letter case, which is what HTTP header names need.
//
// Thread safety: a plain value with no lock of its own. Distinct objects may be
// used from distinct threads; a shared object may be read concurrently but
// needs outside locking as soon as any thread modifies it.

#include <map>
#include <string>

#include "qova/QOVAExport.h"

namespace TavroQOVA {

class QOVA_EXPORT Properties {
 public:
  Properties();
  Properties(const std::map<std::string, std::string>& values);
  Properties(const Properties& other);
  Properties(Properties&& other) noexcept;
  Properties& operator=(const Properties& other);
  Properties& operator=(Properties&& other) noexcept;
  ~Properties();

  // Inserts or overwrites the entry with exactly this key (case-sensitive).
  void set(const std::string& key, const std::string& value);
  // Replaces the whole content with a copy of `values`.
  void set(const std::map<std::string, std::string>& values);

  // The value of the first entry, in key order, whose key matches; `defaultValue`
  // when none does. With `ignoreCase`, keys match when they have the same length
  // and are equal character by character after toupper of the global locale.
  std::string get(const std::string& key, const std::string& defaultValue, bool ignoreCase) const;
  // Direct read access for iteration; valid until the object is modified.
  const std::map<std::string, std::string>& get() const;
  bool has(const std::string& key, bool ignoreCase) const;

  // True when both hold the same number of entries; the keys are not compared.
  bool hasSameKeys(const Properties& other) const;
  void clear();
  // Every entry in key order as key + ":" + value + ","; nothing is escaped.
  std::string asString() const;

  // Same entry count, and every key of this map found in `other` ignoring case
  // with a byte-for-byte equal value. Only this side's keys are looked up, so
  // the relation need not be symmetric.
  bool operator==(const Properties& other) const;

 private:
  std::map<std::string, std::string>::const_iterator Find(const std::string& key,
                                                          bool ignoreCase) const;

  std::map<std::string, std::string> values_;
};

}  // namespace TavroQOVA
