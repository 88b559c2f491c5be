#pragma once
// For the readers that work from the JSON parser's events
// (QOVAJournalPageReader, QOVAListingReader): a member's value as the parser
// reported it, and the parse itself. A string points into the reader's own
// copy of the text, unescaped in place, and lives as long as that copy.
//
// Thread safety: plain values and a stateless function.

#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

namespace TavroQOVA {

enum class QOVAEventKind : unsigned char { Absent, Object, Array, String, Number, Bool, Null };

struct QOVAEventValue {
  QOVAEventKind kind = QOVAEventKind::Absent;
  bool boolean = false;
  std::uint32_t size = 0;
  const char* text = nullptr;
  double number = 0;

  bool IsString() const { return kind == QOVAEventKind::String; }
  void AssignTo(std::string& out) const { out.assign(text, size); }
};

// Whether a key the parser reported is `name`.
template <std::size_t N>
bool QOVAKeyIs(const char* key, rapidjson::SizeType length, const char (&name)[N]) {
  return length == N - 1 && std::memcmp(key, name, N - 1) == 0;
}

// Copies `body` into `text` and runs the parser over it in place, feeding
// `handler`. False when the text is not a JSON document that JsonHandler
// accepts (the handler enforces the depth limit and the root's kind).
template <class Handler>
bool QOVAParseEvents(const std::string& body, std::string& text, Handler& handler) {
  text = body;
  try {
    rapidjson::Reader reader;
    rapidjson::InsituStringStream stream(&text[0]);
    if (reader.Parse<rapidjson::kParseInsituFlag>(stream, handler).IsError()) return false;
    // The parser takes a NUL byte for the end of the text.
    return stream.Tell() == body.size();
  } catch (const std::exception&) {
    return false;  // out of memory: a text the client cannot use
  }
}

}  // namespace TavroQOVA
