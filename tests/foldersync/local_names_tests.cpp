/*
 * Table tests for the name rules: which single path components are usable for local items, and
 * which names count as part files.
 */
#include <gtest/gtest.h>

#include <string>

#include "foldersync/LocalNames.h"

namespace TavroQOVA {
namespace foldersync {
namespace {

TEST(LocalNamesTest, UsableNames) {
  // std::string(..., 8) keeps the embedded NUL, which a plain literal would cut off at "nul".
  const struct {
    std::string name;
    bool usable;
  } cases[] = {
      {"a", true},
      {"report final.txt", true},
      {".hidden", true},
      {"...", true},
      {"d\xC3\xA9j\xC3\xA0", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"tab\there", false},
      {"new\nline", false},
      {"\x1F", false},
      {"del\x7F", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUsableLocalName(c.name), c.usable) << c.name;
}

// Only names starting with ".qova-part-" or "..qova-part-" match, even the bare prefix; three dots
// or any other leading character do not.
TEST(LocalNamesTest, PartFileNames) {
  const struct {
    const char* name;
    bool part;
  } cases[] = {
      {".qova-part-123-abcdef", true},
      {".qova-part-", true},
      {"..qova-part-123-abcdef.vexio-XYZ", true},
      {"qova-part-123", false},
      {"...qova-part-1", false},
      {"a.qova-part-1", false},
      {".qova-par", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPartFileName(c.name), c.part) << c.name;
}

}  // namespace
}  // namespace foldersync
}  // namespace TavroQOVA
