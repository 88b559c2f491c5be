/*
 * Keeps asset bytes as files named by random ids. New bytes are written under a temporary name in
 * content/tmp/ and renamed into content/, so a content path only ever names a finished file. Ids
 * come from PathCodec::RandomHex and never from client input.
 */
#include "ContentStore.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "PathCodec.h"

namespace devserver {

namespace fs = std::filesystem;

ContentStore::ContentStore(const std::string& dataDir)
    : contentDir_(dataDir + "/content"), tmpDir_(dataDir + "/content/tmp") {
  std::error_code error;
  // Only a failure to create the folders throws; errors while emptying tmp/ are ignored, so a
  // left-over that cannot be removed does not stop start-up.
  fs::create_directories(tmpDir_, error);
  if (error) throw std::runtime_error("cannot create " + tmpDir_ + ": " + error.message());
  for (const auto& entry : fs::directory_iterator(tmpDir_, error))
    fs::remove_all(entry.path(), error);
}

std::string ContentStore::NewTempPath() const { return tmpDir_ + "/" + PathCodec::RandomHex(16); }

std::string ContentStore::Adopt(const std::string& file) const {
  std::string id = PathCodec::RandomHex(16);
  const std::string target = PathOf(id);
  if (std::rename(file.c_str(), target.c_str()) == 0) return id;
  // Another file system: copy under a temporary name first, so the content
  // name never shows a half-written file.
  const std::string temp = NewTempPath();
  std::error_code error;
  fs::copy_file(file, temp, fs::copy_options::overwrite_existing, error);
  // On failure the source file stays where it was and only the temporary copy is removed before
  // the throw.
  if (error || std::rename(temp.c_str(), target.c_str()) != 0) {
    fs::remove(temp, error);
    throw std::runtime_error("cannot store content");
  }
  fs::remove(file, error);
  return id;
}

std::string ContentStore::WriteNew(const std::string& bytes) const {
  const std::string temp = NewTempPath();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code error;
      fs::remove(temp, error);
      throw std::runtime_error("cannot write content");
    }
  }
  return Adopt(temp);
}

std::string ContentStore::PathOf(const std::string& id) const { return contentDir_ + "/" + id; }

void ContentStore::Remove(const std::string& id) const {
  if (id.empty()) return;
  std::error_code error;
  fs::remove(PathOf(id), error);
}

void ContentStore::RemoveAllExcept(const std::set<std::string>& keep) const {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(contentDir_, error)) {
    // Only regular files are candidates, so the tmp/ folder itself is never removed here.
    if (!entry.is_regular_file(error)) continue;
    if (!keep.count(entry.path().filename().string())) fs::remove(entry.path(), error);
  }
}

}  // namespace devserver
