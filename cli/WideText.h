#pragma once
// UTF-8 <-> UTF-16 for the library's host strings (QOVAWString). Pure
// functions; safe from any thread.

#include <string>

#include <qova/QOVAWString.h>

namespace qovacli {

// Invalid UTF-8 sequences become U+FFFD.
TavroQOVA::QOVAWString ToWide(const std::string& utf8);
// Unpaired surrogates become U+FFFD.
std::string ToUtf8(const TavroQOVA::QOVAWString& wide);

}  // namespace qovacli
