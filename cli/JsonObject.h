#pragma once
// A flat JSON object built member by member for --json output. A plain value.

#include <cstdint>
#include <string>

namespace qovacli {

class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value);
  JsonObject& Add(const std::string& key, const char* value) {
    return Add(key, std::string(value));
  }
  JsonObject& Add(const std::string& key, std::int64_t value);
  JsonObject& Add(const std::string& key, bool value);
  // `json` is inserted as it is (an array or object already encoded).
  JsonObject& AddRaw(const std::string& key, const std::string& json);
  std::string Text() const { return "{" + body_ + "}"; }

  // A JSON string literal; invalid UTF-8 passes through byte for byte.
  static std::string Quote(const std::string& text);

 private:
  void Key(const std::string& key);
  std::string body_;
};

}  // namespace qovacli
