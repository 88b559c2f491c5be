#pragma once
// The randomized two-device model of `qova sync`: two local folders with
// separate tool state (two devices of one user), each synced by running
// `qova sync DIR --remote /pair --once` as a child process, and the
// development server, which a third writer changes directly. A seeded
// generator interleaves changes on every side with sync steps: plain ones,
// ones during which the device keeps changing, ones under injected server
// faults (5xx, connection resets; a bounded number, cleared after the step)
// and ones killed with SIGKILL after a random short delay or at the Nth line
// of output. Then every side syncs until a round changes nothing (a bounded
// number of rounds), and the invariants of SyncModelChecker.h must hold.
//
// A run returns the violations and the operations as they happened; the
// same seed draws the same decisions, though what an engine does in the
// time before a kill can differ from run to run.
//
// Thread safety: one thread runs a harness.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/CliRunner.h"
#include "DevServer.h"
#include "SyncModelChecker.h"
#include "SyncModelDevice.h"
#include "SyncModelServer.h"
#include "TestSupport.h"

namespace sync_model {

struct HarnessOptions {
  int steps = 24;  // generator steps before quiescence
  bool faults = true;
  bool kills = true;
  bool concurrentEdits = true;
  // Upload answers cut short by the server (a reset after 100 bytes of the
  // answer's body); QOVA_SYNC_NO_CUT_ANSWERS=1 leaves them out.
  bool cutAnswers = std::getenv("QOVA_SYNC_NO_CUT_ANSWERS") == nullptr;
  int maxQuiesceRounds = 6;
};

struct SeedResult {
  std::vector<std::string> violations;
  std::vector<std::string> log;  // the operations, in order

  bool Ok() const { return violations.empty(); }
  std::string Report(std::uint64_t seed) const {
    std::string text = "seed " + std::to_string(seed) + ":\n";
    for (const auto& line : violations) text += "  VIOLATION " + line + "\n";
    text += "  operations:\n";
    for (const auto& line : log) text += "    " + line + "\n";
    return text;
  }
};

// The rows of the one state database below `dirs` (a device's state and
// configuration folders): any SQLite file there with an "items" table.
inline bool ReadStateRows(const std::vector<std::string>& dirs, std::vector<BaseRow>& rows,
                          std::string& error) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (const auto& dir : dirs) {
    std::error_code walk;
    for (auto it = fs::recursive_directory_iterator(dir, walk); !walk && it != fs::end(it);
         it.increment(walk)) {
      if (!it->is_regular_file()) continue;
      char header[16] = {};
      std::ifstream(it->path(), std::ios::binary).read(header, sizeof header);
      if (std::string(header, sizeof header) == std::string("SQLite format 3", 16))
        found.push_back(it->path().string());
    }
  }
  rows.clear();
  int tables = 0;
  for (const auto& file : found) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      continue;
    }
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(
            db, "SELECT path, kind, size, mtime_ns, inode, md5, remote_id, etag FROM items", -1,
            &select, nullptr) == SQLITE_OK) {
      ++tables;
      auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(select, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
      };
      while (sqlite3_step(select) == SQLITE_ROW) {
        BaseRow row;
        row.path = text(0);
        row.folder = sqlite3_column_int(select, 1) != 0;
        row.size = sqlite3_column_int64(select, 2);
        row.mtimeNs = sqlite3_column_int64(select, 3);
        row.inode = static_cast<std::uint64_t>(sqlite3_column_int64(select, 4));
        row.md5 = text(5);
        row.remoteId = text(6);
        row.etag = text(7);
        rows.push_back(row);
      }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  if (tables == 1) return true;
  error =
      tables == 0 ? "no state database found" : std::to_string(tables) + " state databases found";
  return false;
}

class SyncModelHarness {
 public:
  // A pass of these small trees takes a second or two; one still running
  // after this long hangs.
  static constexpr int kPassLimitSeconds = 45;

  // `user` with password `password` must exist on `server`.
  SyncModelHarness(qova_test::DevServer& server, std::uint64_t seed, HarnessOptions options = {},
                   std::string user = "alice", std::string password = "alice-pw")
      : server_(server),
        seed_(seed),
        options_(options),
        rng_(seed * 0x9E3779B97F4A7C15ULL + 1),
        user_(std::move(user)),
        password_(std::move(password)),
        root_("model" + std::to_string(seed) + "_" + std::to_string(::getpid()) + "_" +
              std::to_string(++Instances())) {
    for (const char* name : {"A", "B", "lister"}) {
      const std::string base = (work_.Path() / name).string();
      for (const char* sub : {"", "/dir", "/trash", "/state", "/config", "/home"})
        std::filesystem::create_directories(base + sub);
    }
    devices_.emplace_back("A", Dir("A") + "/dir", Dir("A") + "/trash");
    devices_.emplace_back("B", Dir("B") + "/dir", Dir("B") + "/trash");
    remote_ =
        std::make_unique<SyncModelServer>(server_, user_, "/" + root_ + "/pair",
                                          GlobalArgs("lister"), "/pair", Environment("lister"));
  }

  ~SyncModelHarness() {
    try {
      server_.Control("DELETE", "/_dev/faults", "");
      server_.Control(
          "POST", "/_dev/change",
          "{\"user\":" + Quote(user_) + ",\"op\":\"delete\",\"path\":" + Quote("/" + root_) + "}");
    } catch (const std::runtime_error&) {
      // A server that went away leaves nothing to clean.
    }
  }

  SyncModelHarness(const SyncModelHarness&) = delete;
  SyncModelHarness& operator=(const SyncModelHarness&) = delete;

  // Generator steps, quiescence, then the invariants.
  SeedResult Run() {
    for (const char* folder : {"", "/pair"}) {
      const std::string why = Control("mkdir", "/" + root_ + folder);
      if (!why.empty()) {
        Fail("cannot make the remote folder: " + why);
        return result_;
      }
    }
    for (int step = 0; step < options_.steps && result_.Ok(); ++step) Step();
    if (result_.Ok()) Quiesce();
    return result_;
  }

  // For hand-driven cases: the pieces Run() is made of.
  SyncModelDevice& Device(int index) { return devices_[static_cast<size_t>(index)]; }
  SyncModelServer& Remote() { return *remote_; }
  VersionLedger& Ledger() { return ledger_; }
  SeedResult& Result() { return result_; }
  std::string Control(const std::string& op, const std::string& path) {
    try {
      server_.Control(
          "POST", "/_dev/change",
          "{\"user\":" + Quote(user_) + ",\"op\":\"" + op + "\",\"path\":" + Quote(path) + "}");
      return "";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }

  // One `qova sync --once` of device `index` to its end.
  qova_cli_test::CliRun SyncOnce(int index) {
    qova_cli_test::CliChild child(SyncArgs(index), Environment(devices_[index].Name()));
    return Finish(index, child, "sync");
  }

  // Every device syncs, round after round, until a round changes no tree
  // and every pass of it ended well; then the invariants are checked.
  void Quiesce() {
    std::vector<Tree> previous;
    for (int round = 1; round <= options_.maxQuiesceRounds; ++round) {
      bool clean = true;
      for (int index = 0; index < 2; ++index) {
        const qova_cli_test::CliRun run = SyncOnce(index);
        clean &= run.exitCode == 0 && NothingDone(run);
        if (!result_.Ok()) return;
      }
      DeviceState a = ReadDevice(0), b = ReadDevice(1);
      Snapshot server;
      std::string error;
      if (!remote_->List(server, error)) return Fail(error);
      std::vector<Tree> now{Kinds(a.snap.tree), Kinds(b.snap.tree), Kinds(server.tree)};
      if (clean && now == previous) {
        result_.log.push_back("quiescent after round " + std::to_string(round));
        for (auto& line : CheckConverged(a, b, server, ledger_)) result_.violations.push_back(line);
        if (!result_.Ok()) LogTrees(now);
        return;
      }
      previous = now;
    }
    Fail("no quiescence after " + std::to_string(options_.maxQuiesceRounds) + " rounds");
    LogTrees(previous);
  }

  // A, B and the server's trees, for the report of a failed seed.
  void LogTrees(const std::vector<Tree>& trees) {
    const std::vector<std::string> names{"A", "B", "the server"};
    for (size_t side = 0; side < trees.size(); ++side) {
      result_.log.push_back("last tree of " + names[side] + ":");
      for (const auto& [path, item] : trees[side])
        result_.log.push_back("  " + path + (item.folder ? "/" : " " + item.md5.substr(0, 8)));
    }
  }

  DeviceState ReadDevice(int index) {
    DeviceState state;
    state.name = devices_[index].Name();
    state.snap = ScanDevice(devices_[index].Root());
    state.rowsRead = ReadStateRows({Dir(state.name) + "/state", Dir(state.name) + "/config"},
                                   state.rows, state.rowsError);
    return state;
  }

 private:
  static int& Instances() {
    static int count = 0;
    return count;
  }

  std::string Dir(const std::string& name) const { return (work_.Path() / name).string(); }

  std::vector<std::string> GlobalArgs(const std::string& name) const {
    return {"--server",    server_.BaseUrl(),
            "--identity",  server_.BaseUrl(),
            "--ca",        server_.CaFile(),
            "--user",      user_,
            "--root",      root_,
            "--state-dir", Dir(name) + "/state"};
  }

  qova_cli_test::Env Environment(const std::string& name) const {
    return {{"QOVA_PASSWORD", password_},
            {"XDG_CONFIG_HOME", Dir(name) + "/config"},
            {"HOME", Dir(name) + "/home"},
            {"PATH", "/usr/bin:/bin"}};
  }

  std::vector<std::string> SyncArgs(int index) const {
    std::vector<std::string> args = GlobalArgs(devices_[index].Name());
    // The model deletes whole folders; a deletion wave held back for the
    // user would keep the sides apart by design.
    args.insert(args.end(), {"sync", devices_[index].Root(), "--remote", "/pair", "--once",
                             "--device", devices_[index].Name(), "--max-delete", "1000000"});
    return args;
  }

  // `--once` prints one line per action on stdout (problems go to stderr)
  // and the summary last: a pass with nothing to do prints only the summary.
  static bool NothingDone(const qova_cli_test::CliRun& run) {
    size_t lines = 0;
    for (char c : run.out) lines += c == '\n';
    return lines <= 1;
  }

  static Tree Kinds(const Tree& tree) {
    Tree out;
    for (const auto& [path, item] : tree) {
      Item kept;
      kept.folder = item.folder;
      kept.md5 = item.md5;
      out[path] = kept;
    }
    return out;
  }

  void Fail(const std::string& why) { result_.violations.push_back(why); }

  // Waits for a child the harness did not kill; a crash or a hang is a
  // violation.
  qova_cli_test::CliRun Finish(int index, qova_cli_test::CliChild& child, const std::string& what) {
    const qova_cli_test::CliRun run = child.Wait(std::chrono::seconds(kPassLimitSeconds));
    std::string line =
        devices_[index].Name() + " " + what + ": exit " + std::to_string(run.exitCode);
    if (run.termSignal) line += " signal " + std::to_string(run.termSignal);
    line += ", " + std::to_string(std::count(run.out.begin(), run.out.end(), '\n')) + " lines";
    result_.log.push_back(line);
    // QOVA_SYNC_VERBOSE=1 keeps the output of every pass, not only of failed ones.
    static const bool verbose = std::getenv("QOVA_SYNC_VERBOSE") != nullptr;
    for (const auto& text : {run.out, run.err})
      if (!text.empty() && (run.exitCode != 0 || verbose))
        result_.log.push_back("  | " + Indent(text));
    if (run.termSignal == SIGKILL && run.exitCode == -1)
      Fail(devices_[index].Name() + " " + what + " did not end within " +
           std::to_string(kPassLimitSeconds) + " s");
    else if (run.termSignal)
      Fail(devices_[index].Name() + " " + what + " crashed with signal " +
           std::to_string(run.termSignal) + ": " + run.err);
    remote_->MarkStale();
    return run;
  }

  static std::string Indent(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 5))
      text.replace(at, 1, "\n  | ");
    return text;
  }

  // --- the generator ---

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(Uniform(0, static_cast<int>(items.size()) - 1))];
  }

  // Unique content: the header names the seed and the write.
  std::string NewContent(const std::string& origin, bool large) {
    std::string text = "seed " + std::to_string(seed_) + " " + origin + "\n";
    const int roll = Uniform(0, 99);
    size_t size = static_cast<size_t>(Uniform(0, 300));
    if (roll >= 70) size = static_cast<size_t>(Uniform(2000, 40000));
    if (roll >= 90 && large) size = static_cast<size_t>(Uniform(300000, 2000000));
    std::uniform_int_distribution<int> letter('a', 'z');
    for (size_t i = 0; i < size; ++i) text += static_cast<char>(i % 64 == 63 ? '\n' : letter(rng_));
    return text;
  }

  std::string NextOrigin(const std::string& side) { return side + "#" + std::to_string(++writes_); }

  // Names are drawn from small pools so that the sides collide often.
  std::string FileName() {
    static const std::vector<std::string> names{"a.txt", "b.txt", "c", "d e.txt", "\xC3\xBC.md"};
    // Now and then a folder's name, so that a file meets a folder.
    if (Chance(0.04)) return FolderName();
    return Chance(0.15) ? "n" + std::to_string(Uniform(1, 9)) + ".txt" : Pick(names);
  }
  std::string FolderName() {
    static const std::vector<std::string> names{"x", "y", "z"};
    return Pick(names);
  }

  static std::string Child(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
  }

  // A folder of `tree` (or the root, "") to put something in, at most one
  // level deep so that paths stay short and collide.
  std::string Parent(const Tree& tree, const std::string& avoid = "") {
    std::vector<std::string> folders{""};
    for (const auto& [path, item] : tree)
      if (item.folder && std::count(path.begin(), path.end(), '/') < 1 &&
          (avoid.empty() || !SyncModelServer::IsBelowOrSame(path, avoid)))
        folders.push_back(path);
    return Pick(folders);
  }

  static std::vector<std::string> Paths(const Tree& tree, int kind) {  // 0 files, 1 folders, 2 all
    std::vector<std::string> out;
    for (const auto& [path, item] : tree)
      if (kind == 2 || item.folder == (kind == 1)) out.push_back(path);
    return out;
  }

  std::string DestinationFor(const Tree& tree, const std::string& src) {
    const bool folder = tree.at(src).folder;
    return Child(Parent(tree, folder ? src : ""), folder ? FolderName() : FileName());
  }

  void DeviceOp(int index) {
    SyncModelDevice& device = devices_[static_cast<size_t>(index)];
    const Tree tree = ScanDevice(device.Root()).tree;
    const std::vector<std::string> files = Paths(tree, 0), all = Paths(tree, 2);
    const std::string origin = NextOrigin(device.Name());
    int roll = Uniform(0, 99);
    if (all.empty() || (files.empty() && roll >= 35 && roll < 70)) roll = Uniform(0, 34);
    std::string line;
    if (roll < 25)
      line = device.CreateFile(Child(Parent(tree), FileName()), NewContent(origin, true), ledger_,
                               origin);
    else if (roll < 35)
      line = device.MakeFolder(Child(Parent(tree), FolderName()));
    else if (roll < 53)
      line = device.Overwrite(Pick(files), NewContent(origin, true), -1, ledger_, origin);
    else if (roll < 61)
      line = device.AtomicSave(Pick(files), NewContent(origin, true), ledger_, origin);
    else if (roll < 70)
      line =
          device.Overwrite(Pick(files), "", Chance(0.2) ? 0 : Uniform(40, 2000), ledger_, origin);
    else if (roll < 85)
      line = device.Delete(Pick(all), ledger_);
    else {
      const std::string src = Pick(all);
      const std::string dest = DestinationFor(tree, src);
      if (tree.count(dest)) return;  // also a move onto itself
      line = device.Move(src, dest, ledger_);
    }
    result_.log.push_back(line);
  }

  // `destructive`: no engine runs, so the listing is exact and anything
  // goes; otherwise only creations.
  void ServerOp(bool destructive) {
    if (destructive) {
      std::string error;
      if (!remote_->Refresh(error)) return Fail(error);
    }
    const Tree& tree = remote_->Model();
    const std::vector<std::string> files = Paths(tree, 0), all = Paths(tree, 2);
    const std::string origin = NextOrigin("server");
    int roll = Uniform(0, 99);
    if (!destructive || all.empty() || (files.empty() && roll >= 35 && roll < 70))
      roll = Uniform(0, 34);
    std::string line;
    if (roll < 25) {
      const std::string content = NewContent(origin, false);
      contents_[Md5Hex(content)] = content;
      line = remote_->CreateFile(Child(Parent(tree), FileName()), content, ledger_, origin);
    } else if (roll < 35) {
      line = remote_->MakeFolder(Child(Parent(tree), FolderName()));
    } else if (roll < 60) {
      const std::string content = NewContent(origin, false);
      contents_[Md5Hex(content)] = content;
      line = remote_->Overwrite(Pick(files), content, ledger_, origin, "edit");
    } else if (roll < 70) {
      const std::string path = Pick(files);
      auto known = contents_.find(tree.at(path).md5);
      if (known == contents_.end()) return;  // content only the engine made: draw again later
      const std::string content =
          known->second.substr(0, static_cast<size_t>(Chance(0.2) ? 0 : Uniform(40, 2000)));
      contents_[Md5Hex(content)] = content;
      line = remote_->Overwrite(path, content, ledger_, origin, "truncate");
    } else if (roll < 85) {
      line = remote_->Delete(Pick(all), ledger_);
    } else {
      const std::string src = Pick(all);
      const std::string dest = DestinationFor(tree, src);
      if (tree.count(dest)) return;  // also a move onto itself
      line = remote_->Move(src, dest, ledger_);
    }
    result_.log.push_back(line);
  }

  // One file edited on every side that has it, before any syncs: the
  // conflict rules at work.
  void EditEverywhere() {
    const std::vector<std::string> files = Paths(ScanDevice(devices_[0].Root()).tree, 0);
    if (files.empty()) return;
    const std::string path = Pick(files);
    for (auto& device : devices_) {
      const std::string origin = NextOrigin(device.Name());
      result_.log.push_back(device.Overwrite(path, NewContent(origin, true), -1, ledger_, origin));
    }
    std::string error;
    if (!remote_->Refresh(error)) return Fail(error);
    if (!remote_->Model().count(path)) return;
    const std::string origin = NextOrigin("server");
    const std::string content = NewContent(origin, false);
    contents_[Md5Hex(content)] = content;
    result_.log.push_back(remote_->Overwrite(path, content, ledger_, origin, "edit"));
  }

  void Ops() {
    if (Chance(0.12)) return EditEverywhere();
    const int side = Uniform(0, 2);
    for (int n = Uniform(1, 3); n > 0; --n) {
      if (side == 2)
        ServerOp(true);
      else
        DeviceOp(side);
    }
  }

  // Every device write is also remembered by content, so that the server
  // can truncate a version it got from a device.
  void RememberDeviceContents() {
    for (auto& device : devices_)
      for (const auto& [path, item] : ScanDevice(device.Root()).tree)
        if (!item.folder && !contents_.count(item.md5))
          contents_[item.md5] = ReadFile(device.Full(path));
  }

  void Step() {
    const int roll = Uniform(0, 99);
    if (roll < 45) {
      Ops();
      return;
    }
    const int index = Uniform(0, 1);
    const int mode = Uniform(0, 99);
    RememberDeviceContents();
    if (mode < 20 && options_.concurrentEdits) return SyncWhileChanging(index);
    if (mode < 40 && options_.kills) return SyncKilled(index);
    if (mode < 55 && options_.faults) return SyncUnderFaults(index);
    SyncOnce(index);
  }

  void SyncWhileChanging(int index) {
    qova_cli_test::CliChild child(SyncArgs(index), Environment(devices_[index].Name()));
    result_.log.push_back(devices_[index].Name() + " sync started; meanwhile:");
    for (int n = Uniform(1, 3); n > 0; --n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(0, 150)));
      if (Chance(0.25))
        ServerOp(false);
      else
        DeviceOp(index);
    }
    Finish(index, child, "sync (changed meanwhile)");
  }

  void SyncKilled(int index) {
    qova_cli_test::CliChild child(SyncArgs(index), Environment(devices_[index].Name()));
    std::string how;
    if (Chance(0.5)) {
      const int ms = Uniform(0, 400);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      how = "after " + std::to_string(ms) + " ms";
    } else {
      const long lines = Uniform(1, 4);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::count(child.Out().begin(), child.Out().end(), '\n') < lines &&
             std::chrono::steady_clock::now() < deadline &&
             child.Drain(std::chrono::milliseconds(5))) {
      }
      how = "at output line " + std::to_string(lines);
    }
    child.Kill();
    result_.log.push_back(devices_[index].Name() + " sync killed " + how + " (" +
                          std::to_string(std::count(child.Out().begin(), child.Out().end(), '\n')) +
                          " lines out)");
    remote_->MarkStale();
  }

  void SyncUnderFaults(int index) {
    static const std::vector<std::string> faults{
        R"({"method":"*","path":"/api/v1/*","count":2,"status":503,"retryAfter":"0"})",
        R"({"method":"*","path":"/api/v1/*","count":1,"status":500})",
        R"({"method":"PUT","path":"/api/v1/*","count":1,"resetAfterBytes":100})",
        R"({"method":"GET","path":"/api/v1/resources/*","count":1,"resetBeforeEnd":10})",
        R"({"method":"*","path":"/api/v1/*","count":3,"status":502})",
    };
    std::string names;
    for (int n = Uniform(1, 2); n > 0; --n) {
      const std::string& fault = Pick(faults);
      if (!options_.cutAnswers && fault.find("resetAfterBytes") != std::string::npos) continue;
      server_.InjectFault(fault);
      names += " " + fault;
    }
    result_.log.push_back(devices_[index].Name() + " sync under faults" + names);
    SyncOnce(index);
    server_.Control("DELETE", "/_dev/faults", "");
  }

  qova_test::DevServer& server_;
  std::uint64_t seed_;
  HarnessOptions options_;
  std::mt19937_64 rng_;
  std::string user_;
  std::string password_;
  std::string root_;  // the sync root on the server, one per harness
  qova_test::TempFolder work_{"qova_syncmodel"};
  std::vector<SyncModelDevice> devices_;
  std::unique_ptr<SyncModelServer> remote_;
  VersionLedger ledger_;
  std::map<std::string, std::string> contents_;  // MD5 -> content, for server truncations
  int writes_ = 0;
  SeedResult result_;
};

}  // namespace sync_model
