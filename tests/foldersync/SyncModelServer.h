#pragma once
// The server side of the sync model: the third writer, which changes the
// pair's remote folder directly through the development server's control
// resource (/_dev/change, as another device of the same user would), and the
// listing of that folder with `qova ls -r --json`.
//
// A destructive change (update, delete, move) is made only while no engine
// runs, after a fresh listing, so the ledger knows exactly which version the
// server held; while an engine runs only changes that cannot destroy anything
// are made (create with If-None-Match, mkdir).
//
// Thread safety: one thread uses an object.

#include <rapidjson/document.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/CliRunner.h"
#include "DevServer.h"
#include "SyncModelChecker.h"

namespace sync_model {

using qova_cli_test::Quote;

class SyncModelServer {
 public:
  static std::string Void(const std::string& why) { return " (void: " + why + ")"; }

  // `remoteRoot` is the pair's folder as the control resource names it
  // ("/<sync root>/<pair folder>"); `toolArgs` the tool's global options
  // that reach the same sync root, `listPath` the pair's folder as the tool
  // names it ("/<pair folder>").
  SyncModelServer(qova_test::DevServer& server, std::string user, std::string remoteRoot,
                  std::vector<std::string> toolArgs, std::string listPath, qova_cli_test::Env env)
      : server_(server),
        user_(std::move(user)),
        remoteRoot_(std::move(remoteRoot)),
        toolArgs_(std::move(toolArgs)),
        listPath_(std::move(listPath)),
        env_(std::move(env)) {}

  // A /_dev/change call; "" when done, else why not.
  std::string Change(const std::string& op, const std::string& path,
                     const std::string& extra = "") {
    try {
      server_.Control("POST", "/_dev/change",
                      "{\"user\":" + Quote(user_) + ",\"op\":\"" + op +
                          "\",\"path\":" + Quote(Join(path)) + extra + "}");
      return "";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }

  std::string Join(const std::string& rel) const {
    return rel.empty() ? remoteRoot_ : remoteRoot_ + "/" + rel;
  }

  // The pair's remote folder; false with `error` set when the listing failed.
  bool List(Snapshot& snap, std::string& error) {
    snap = Snapshot();
    std::vector<std::string> args = toolArgs_;
    args.insert(args.end(), {"--json", "ls", "-r", listPath_});
    const qova_cli_test::CliRun run = qova_cli_test::RunCli(args, env_, std::chrono::seconds(60));
    if (run.exitCode != 0) {
      error = "qova ls failed (" + std::to_string(run.exitCode) + "): " + run.err;
      return false;
    }
    rapidjson::Document doc;
    doc.Parse(run.out.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("items") ||
        !doc["items"].IsArray()) {
      error = "qova ls printed no listing: " + run.out;
      return false;
    }
    const std::string prefix = listPath_ + "/";
    for (const auto& entry : doc["items"].GetArray()) {
      if (!entry.IsObject() || !entry.HasMember("path") || !entry["path"].IsString()) continue;
      std::string path = entry["path"].GetString();
      if (path.rfind(prefix, 0) != 0) continue;
      path = path.substr(prefix.size());
      if (IsPartName(BaseName(path))) {
        snap.partFiles.push_back(path);
        continue;
      }
      Item item;
      item.folder = entry.HasMember("type") && std::string(entry["type"].GetString()) != "file";
      if (entry.HasMember("md5") && entry["md5"].IsString()) item.md5 = entry["md5"].GetString();
      if (entry.HasMember("size") && entry["size"].IsInt64()) item.size = entry["size"].GetInt64();
      if (entry.HasMember("etag") && entry["etag"].IsString())
        item.etag = StripQuotes(entry["etag"].GetString());
      snap.tree[path] = item;
    }
    return true;
  }

  // The listing the model works from: refreshed only when an engine may
  // have changed the folder since, kept up to date with this writer's own
  // changes otherwise.
  void MarkStale() { stale_ = true; }
  bool Refresh(std::string& error) {
    if (!stale_) return true;
    Snapshot snap;
    if (!List(snap, error)) return false;
    model_ = snap.tree;
    stale_ = false;
    return true;
  }
  const Tree& Model() const { return model_; }

  // The changes; each returns a line for the reproduction log, ending in
  // " (void: <why>)" when the server refused it.
  std::string CreateFile(const std::string& rel, const std::string& content, VersionLedger& ledger,
                         const std::string& origin) {
    const std::string text = "server create " + rel + " " + DescribeContent(content);
    const std::string why = Change("create", rel, ",\"content\":" + Quote(content));
    if (!why.empty()) return text + Void(why);
    ledger.Written(Md5Hex(content), BaseName(rel), origin);
    Item item;
    item.md5 = Md5Hex(content);
    item.size = static_cast<std::int64_t>(content.size());
    model_[rel] = item;
    return text;
  }

  std::string MakeFolder(const std::string& rel) {
    const std::string text = "server mkdir " + rel;
    const std::string why = Change("mkdir", rel);
    if (!why.empty()) return text + Void(why);
    Item item;
    item.folder = true;
    model_[rel] = item;
    return text;
  }

  // Only while no engine runs: the model tells what the update destroys.
  std::string Overwrite(const std::string& rel, const std::string& content, VersionLedger& ledger,
                        const std::string& origin, const std::string& verb) {
    const std::string text = "server " + verb + " " + rel + " " + DescribeContent(content);
    auto found = model_.find(rel);
    if (found == model_.end() || found->second.folder) return text + Void("not a file");
    const std::string old = found->second.md5;
    if (old == Md5Hex(content)) return text + Void("same content");
    const std::string why = Change("update", rel, ",\"content\":" + Quote(content));
    if (!why.empty()) return text + Void(why);
    ledger.Released(old, text);
    ledger.Written(Md5Hex(content), BaseName(rel), origin);
    found->second.md5 = Md5Hex(content);
    found->second.size = static_cast<std::int64_t>(content.size());
    return text;
  }

  std::string Delete(const std::string& rel, VersionLedger& ledger) {
    const std::string text = "server delete " + rel;
    const std::string why = Change("delete", rel);
    if (!why.empty()) return text + Void(why);
    for (auto it = model_.begin(); it != model_.end();) {
      if (!IsBelowOrSame(it->first, rel)) {
        ++it;
        continue;
      }
      if (!it->second.folder) ledger.Released(it->second.md5, text);
      it = model_.erase(it);
    }
    return text;
  }

  std::string Move(const std::string& rel, const std::string& dest, VersionLedger& ledger) {
    const std::string text = "server move " + rel + " -> " + dest;
    const std::string why = Change("move", rel, ",\"to\":" + Quote(Join(dest)));
    if (!why.empty()) return text + Void(why);
    Tree moved;
    for (auto it = model_.begin(); it != model_.end();) {
      if (!IsBelowOrSame(it->first, rel)) {
        ++it;
        continue;
      }
      moved[dest + it->first.substr(rel.size())] = it->second;
      it = model_.erase(it);
    }
    for (const auto& [path, item] : moved) {
      if (path == dest && !item.folder) ledger.Renamed(BaseName(rel), BaseName(dest));
      model_[path] = item;
    }
    return text;
  }

  static bool IsBelowOrSame(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
  }

 private:
  qova_test::DevServer& server_;
  std::string user_;
  std::string remoteRoot_;
  std::vector<std::string> toolArgs_;
  std::string listPath_;
  qova_cli_test::Env env_;
  Tree model_;
  bool stale_ = true;
};

}  // namespace sync_model
