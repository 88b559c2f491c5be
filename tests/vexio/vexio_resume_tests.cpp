// Resumable and parallel chunked uploads through the C interface: the pending
// upload's record and the decisions made on it, status rounds within a run,
// parts in flight at once, cancellation with parts in flight; and downloads in
// parallel ranges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackPeer.h"
#include "TestSupport.h"
#include "VexioTestClient.h"
#include "vexio/VexioUploadRecord.h"

namespace qova_test {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kPart = 65536;

std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

void WriteAll(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in for the caller's Content-MD5: it only has to tell contents apart.
std::string Digest(const std::string& content) {
  return std::to_string(std::hash<std::string>()(content));
}

// A peer of the resumable protocol: sessions in memory, parts in any order and
// at once, status requests, commits that check completeness. Knobs choose the
// faults.
class ResumablePeer {
 public:
  struct Session {
    uint64_t length = 0;
    std::map<uint64_t, std::string> parts;  // by first byte
  };

  // Knobs and observations, guarded by mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Session> sessions;  // by path
  int nextSession = 1;
  int statusAnswer = 200;        // 501, 405: a peer without status requests
  int expiries = 0;              // sessions dropped (expired) mid-upload, this often ...
  int expireAfter = 0;           // ... once this many parts in total were accepted
  int failPartFor = -1;          // this part index fails by a reset ...
  int failPartTimes = 0;         // ... this many times
  int stopAfterParts = -1;       // parts accepted before every further one gets 503
  int holdParts = 0;             // hold each part until this many are in flight
  bool holdUntilClosed = false;  // never answer a part; wait for the client to close
  int partsInFlight = 0;
  int maxPartsInFlight = 0;
  int partsAccepted = 0;
  int closedByClient = 0;
  uint64_t partBytes = 0;
  std::string committed;

  LoopbackPeer peer{[this](const PeerRequest& request, PeerConnection& connection) {
    Handle(request, connection);
  }};

  std::string Url(const std::string& name) const { return peer.BaseUrl() + "/files/" + name; }

 private:
  void Handle(const PeerRequest& request, PeerConnection& connection) {
    const std::string kind = request.Header("X-Upload-Session");
    std::unique_lock<std::mutex> lock(mutex);
    if (kind == "begin") {
      const std::string path = "/sessions/" + std::to_string(nextSession++);
      sessions[path].length = std::stoull(request.Header("X-Upload-Length"));
      connection.Send(LoopbackPeer::Response(202, "Accepted", {{"Location", path}}, ""));
      return;
    }
    const auto found = sessions.find(request.Path());
    if (found == sessions.end()) {
      connection.Send(LoopbackPeer::Response(404, "Not Found", {}, ""));
      return;
    }
    Session& session = found->second;
    if (kind == "status") {
      if (statusAnswer != 200) {
        connection.Send(LoopbackPeer::Response(statusAnswer, "No", {}, ""));
        return;
      }
      std::string ranges;
      uint64_t start = 0, end = 0;  // the open merged range [start, end)
      bool open = false;
      for (const auto& part : session.parts) {
        if (open && part.first == end) {
          end += part.second.size();
          continue;
        }
        if (open)
          ranges +=
              (ranges.empty() ? "" : ",") + std::to_string(start) + "-" + std::to_string(end - 1);
        start = part.first;
        end = part.first + part.second.size();
        open = true;
      }
      if (open)
        ranges +=
            (ranges.empty() ? "" : ",") + std::to_string(start) + "-" + std::to_string(end - 1);
      connection.Send(LoopbackPeer::Response(200, "OK",
                                             {{"X-Upload-Length", std::to_string(session.length)},
                                              {"X-Upload-Received", ranges},
                                              {"X-Upload-Expires", "2099-01-01T00:00:00Z"}},
                                             ""));
      return;
    }
    if (kind == "commit") {
      uint64_t have = 0;
      for (const auto& part : session.parts) have += part.second.size();
      if (have != session.length) {
        connection.Send(LoopbackPeer::Response(409, "Conflict", {}, "incomplete"));
        return;
      }
      committed.clear();
      for (const auto& part : session.parts) committed += part.second;
      sessions.erase(found);
      connection.Send(LoopbackPeer::Response(201, "Created", {{"ETag", "\"v1\""}}, ""));
      return;
    }
    // A part.
    const uint64_t first = std::stoull(request.Header("Content-Range").substr(6));
    const int index = static_cast<int>(first / kPart);
    partBytes += request.body.size();
    ++partsInFlight;
    maxPartsInFlight = std::max(maxPartsInFlight, partsInFlight);
    changed.notify_all();
    if (holdUntilClosed) {
      lock.unlock();
      const bool closed = connection.WaitClosed(20000);
      lock.lock();
      --partsInFlight;
      if (closed) ++closedByClient;
      changed.notify_all();
      connection.Close();
      return;
    }
    if (holdParts > 0)  // bounded: a client that never reaches the count fails the test
      changed.wait_for(lock, std::chrono::seconds(10), [this] {
        return partsInFlight >= holdParts || maxPartsInFlight >= holdParts;
      });
    --partsInFlight;
    if (index == failPartFor && failPartTimes > 0) {
      --failPartTimes;
      // Part of an answer first, so that libcurl does not resend on its own.
      connection.Send("HTTP/1.1 204 No Content\r\nX-Cut: here\r\n");
      connection.Reset();
      return;
    }
    if (stopAfterParts >= 0 && partsAccepted >= stopAfterParts) {
      connection.Send(LoopbackPeer::Response(503, "Busy", {}, ""));
      return;
    }
    ++partsAccepted;
    session.parts[first] = request.body;
    connection.Send(LoopbackPeer::Response(204, "No Content", {}, ""));
    if (expiries > 0 && partsAccepted >= expireAfter) {
      sessions.clear();
      --expiries;
      expireAfter = partsAccepted + 2;
    }
  }
};

class ResumeTest : public ::testing::Test {
 protected:
  ResumablePeer server_;
  TempFolder state_{"vexio_resume_state"};
  TempFolder local_{"vexio_resume_local"};

  void SetUp() override { Options(4); }
  void TearDown() override { vexioSetTransferOptions(nullptr); }

  // `partSize` 0: the creation record's, which the upload may raise to
  // balance its parts over the connections.
  void Options(uint32_t parallel, uint64_t partSize = kPart) {
    const std::string folder = state_.Path().string();
    vexio_transfer_options options{};
    options.uploadParallelParts = parallel;
    options.partSize = partSize;
    options.stateFolder = folder.c_str();
    vexioSetTransferOptions(&options);
  }

  // One upload to `name`; the final callback's code.
  int Upload(const fs::path& source, const std::string& name, const std::string& md5, Call& call) {
    VexioClient client(MakeRecord(20, 60, kPart));
    call.serverType = VEXIO_SERVER_TYPE_CHUNKED;
    call.headers = {{"X-User-Token", "Bearer secret-token"}};
    if (!md5.empty()) call.chunkHeaders[VEXIO_CHUNK_COMMIT] = {{"Content-MD5", md5}};
    if (!call.chunkRetry) call.chunkRetry = [](int, uint32_t, int, uint32_t) { return 0; };
    client.Upload(call, vexio_put, server_.Url(name), source.string(), vexio_transfer_chunked);
    EXPECT_TRUE(call.Wait());
    return call.code;
  }

  // The peer answers 503 to parts beyond `more` from now (-1: no limit).
  void StopAfterParts(int more) {
    std::lock_guard<std::mutex> lock(server_.mutex);
    server_.stopAfterParts = more < 0 ? -1 : server_.partsAccepted + more;
  }

  std::vector<fs::path> Records() {
    std::vector<fs::path> found;
    if (fs::exists(state_.Path() / "uploads"))
      for (const auto& entry : fs::directory_iterator(state_.Path() / "uploads"))
        found.push_back(entry.path());
    return found;
  }

  size_t Requests(const std::string& kind) {
    size_t count = 0;
    for (const PeerRequest& request : server_.peer.Requests())
      if (request.Header("X-Upload-Session") == kind || (kind == "part" && request.method == "PUT"))
        ++count;
    return count;
  }
};

// An upload that stopped after some parts, then the same upload again after
// each kind of change: only an unchanged file continues its session.
TEST_F(ResumeTest, ResumeDecisions) {
  enum Change {
    kNone,
    kSize,
    kTime,
    kReplaced,
    kReplacedNoDigest,
    kExpired,
    kNoStatus404,
    kNoStatus405,
    kNoStatus501
  };
  struct Case {
    const char* name;
    Change change;
    bool resumes;
  };
  const Case cases[] = {
      {"unchanged file", kNone, true},
      {"changed size", kSize, false},
      {"changed modification time", kTime, false},
      {"replaced in place, same size and time", kReplaced, false},
      {"replaced, digest computed by the client", kReplacedNoDigest, false},
      {"session expired", kExpired, false},
      {"peer without status requests (404)", kNoStatus404, false},
      {"peer without status requests (405)", kNoStatus405, false},
      {"peer without status requests (501)", kNoStatus501, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "file" + std::to_string(index++) + ".bin";
    const fs::path source = local_.Path() / name;
    std::string content = Pattern(10 * kPart + 777, index);
    WriteAll(source, content);
    const bool digest = c.change != kReplacedNoDigest;
    {
      std::lock_guard<std::mutex> lock(server_.mutex);
      server_.stopAfterParts = server_.partsAccepted + 4;
      server_.statusAnswer = 200;
    }
    Options(1);  // no part of the first run still under way when it ends
    Call first;
    EXPECT_EQ(Upload(source, name, digest ? Digest(content) : "", first), 503);
    Options(4);
    ASSERT_EQ(Records().size(), 1u);
    const std::string record = ReadAll(Records()[0]);
    EXPECT_EQ(record.find("secret-token"), std::string::npos);
    EXPECT_EQ(fs::status(Records()[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    struct stat before;
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    std::unique_lock<std::mutex> changeLock(server_.mutex);
    switch (c.change) {
      case kSize:
        content += "more";
        WriteAll(source, content);
        break;
      case kTime: {
        const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec - 100, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        break;
      }
      case kReplaced:
      case kReplacedNoDigest: {
        content = Pattern(content.size(), 1000 + index);
        WriteAll(source, content);  // in place: the inode stays
        const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        break;
      }
      case kExpired:
        server_.sessions.clear();
        break;
      case kNoStatus404:
        server_.statusAnswer = 404;
        break;
      case kNoStatus405:
        server_.statusAnswer = 405;
        break;
      case kNoStatus501:
        server_.statusAnswer = 501;
        break;
      case kNone:
        break;
    }
    server_.stopAfterParts = -1;
    changeLock.unlock();
    const size_t statusBefore = Requests("status"), beginBefore = Requests("begin"),
                 partsBefore = Requests("part");
    Call second;
    ASSERT_EQ(Upload(source, name, digest ? Digest(content) : "", second), 201) << second.textA;
    {
      std::lock_guard<std::mutex> lock(server_.mutex);
      EXPECT_TRUE(server_.committed == content);
    }
    const bool statusAsked = c.change == kNone || c.change >= kExpired;
    EXPECT_EQ(Requests("status") - statusBefore, statusAsked ? 1u : 0u);
    EXPECT_EQ(Requests("begin") - beginBefore, c.resumes ? 0u : 1u);
    const size_t parts = (content.size() + kPart - 1) / kPart;
    EXPECT_EQ(Requests("part") - partsBefore, c.resumes ? parts - 4 : parts);
    EXPECT_TRUE(Records().empty());  // removed once the commit answered
  }
}

// Parts go several at once (never more than the setting), and the pieces
// add up to the file; progress never exceeds the size.
TEST_F(ResumeTest, ParallelPartsStayWithinTheLimit) {
  const std::string content = Pattern(12 * kPart + 5, 3);
  const fs::path source = local_.Path() / "parallel.bin";
  WriteAll(source, content);
  for (uint32_t parallel : {4u, 2u}) {
    SCOPED_TRACE(parallel);
    Options(parallel);
    {
      std::lock_guard<std::mutex> lock(server_.mutex);
      server_.holdParts = static_cast<int>(parallel);  // the first wave meets at the peer
      server_.maxPartsInFlight = 0;
    }
    Call call;
    ASSERT_EQ(Upload(source, "parallel.bin", Digest(content), call), 201);
    std::lock_guard<std::mutex> lock(server_.mutex);
    EXPECT_EQ(server_.maxPartsInFlight, static_cast<int>(parallel));
    EXPECT_TRUE(server_.committed == content);
    std::lock_guard<std::mutex> callLock(call.mutex);
    for (const auto& report : call.progress) {
      EXPECT_LE(report.first, content.size());
      EXPECT_EQ(report.second, content.size());
    }
    EXPECT_EQ(call.progress.back().first, content.size());
  }
}

// Without a part size of the caller's, the creation record's is raised so that
// the part count is a multiple of the parts in flight (no connection sends a
// last round alone); a file too small to fill them keeps the minimum.
TEST_F(ResumeTest, OwnPartSizeBalancesThePartsOverTheConnections) {
  struct Case {
    uint64_t size;
    uint32_t parallel;
    size_t parts;
  };
  const Case cases[] = {
      {10 * kPart + 777, 4, 8},  // 11 parts of the minimum: a third round of 3
      {12 * kPart, 4, 12},       // already balanced
      {3 * kPart + 5, 4, 4},     // fewer than one part per connection
      {10 * kPart + 777, 1, 11},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.parallel) + " at once");
    const std::string name = "balanced" + std::to_string(index++) + ".bin";
    const std::string content = Pattern(c.size, 20 + index);
    WriteAll(local_.Path() / name, content);
    Options(c.parallel, 0);
    const size_t requestsBefore = server_.peer.Requests().size();
    Call call;
    ASSERT_EQ(Upload(local_.Path() / name, name, Digest(content), call), 201);
    std::vector<uint64_t> lengths;
    const std::vector<PeerRequest> requests = server_.peer.Requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i)
      if (requests[i].method == "PUT") lengths.push_back(requests[i].body.size());
    EXPECT_EQ(lengths.size(), c.parts);
    const uint64_t longest = *std::max_element(lengths.begin(), lengths.end());
    EXPECT_GE(longest, kPart);
    // Every part but a shorter last one is of the same length.
    const size_t full = static_cast<size_t>(std::count(lengths.begin(), lengths.end(), longest));
    EXPECT_EQ(full, c.size % longest == 0 ? c.parts : c.parts - 1);
    std::lock_guard<std::mutex> lock(server_.mutex);
    EXPECT_TRUE(server_.committed == content);
  }
}

// An upload stopped half-way resumes with the part size it recorded although
// another parallel count would choose another one now.
TEST_F(ResumeTest, ResumeKeepsTheRecordedPartSize) {
  const std::string content = Pattern(16 * kPart + 3, 30);
  const fs::path source = local_.Path() / "keep.bin";
  WriteAll(source, content);
  StopAfterParts(3);
  Options(1, 0);  // 17 parts of the minimum
  Call first;
  EXPECT_EQ(Upload(source, "keep.bin", Digest(content), first), 503);
  StopAfterParts(-1);
  Options(4, 0);  // would be 16 parts
  const size_t beginBefore = Requests("begin"), partsBefore = Requests("part");
  Call second;
  ASSERT_EQ(Upload(source, "keep.bin", Digest(content), second), 201);
  EXPECT_EQ(Requests("begin"), beginBefore);
  EXPECT_EQ(Requests("part") - partsBefore, 17u - 3u);
  std::lock_guard<std::mutex> lock(server_.mutex);
  EXPECT_TRUE(server_.committed == content);
}

// The caller's digest may come with the commit only (it is computed while the
// parts go): the record learns it before the upload ends. A record that never
// learnt a digest (its process died first) goes on only when the commit
// carries the caller's, which the server checks against every byte.
TEST_F(ResumeTest, RecordLearnsTheCommitDigestOrResumesOnlyWithOne) {
  struct Case {
    const char* name;
    bool digestLost;
    bool callerDigest;
    bool resumes;
  };
  const Case cases[] = {
      {"record with the commit's digest", false, true, true},
      {"record without digest, commit with one", true, true, true},
      {"record without digest, commit without one", true, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "learn" + std::to_string(index++) + ".bin";
    const std::string content = Pattern(10 * kPart + 1, 31 + index);
    const fs::path source = local_.Path() / name;
    WriteAll(source, content);
    const std::string digest = c.callerDigest ? Digest(content) : "";
    Options(1);
    StopAfterParts(3);
    Call first;
    EXPECT_EQ(Upload(source, name, digest, first), 503);
    ASSERT_EQ(Records().size(), 1u);
    vexio::VexioUploadRecord record;
    ASSERT_TRUE(vexio::VexioUploadRecord::Load(Records()[0].string(), record));
    if (c.callerDigest) EXPECT_EQ(record.file.md5, digest);
    EXPECT_FALSE(record.file.md5.empty());
    if (c.digestLost) {
      record.file.md5.clear();
      ASSERT_TRUE(record.Save(Records()[0].string(), false));
    }
    StopAfterParts(-1);
    const size_t beginBefore = Requests("begin");
    Call second;
    ASSERT_EQ(Upload(source, name, digest, second), 201);
    EXPECT_EQ(Requests("begin") - beginBefore, c.resumes ? 0u : 1u);
    std::lock_guard<std::mutex> lock(server_.mutex);
    EXPECT_TRUE(server_.committed == content);
  }
}

// A part that fails mid-way while others are in flight: retried while the
// retry callback agrees (asked for that part), else continued after a status
// request; a peer that always fails ends with 34 after a bounded number of
// rounds.
TEST_F(ResumeTest, FailedPartsAreRetriedOrContinued) {
  const std::string content = Pattern(8 * kPart + 1, 4);
  const fs::path source = local_.Path() / "retry.bin";
  WriteAll(source, content);
  struct Case {
    const char* name;
    int failTimes;
    int retries;  // the retry callback agrees this often per part
    int code;
    size_t statusRequests;
  };
  const Case cases[] = {
      {"retried by the callback", 1, 2, 201, 0},
      {"continued after a status request", 2, 0, 201, 2},
      {"always failing ends after the rounds", 1000, 1, 34, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(server_.mutex);
      server_.failPartFor = 3;
      server_.failPartTimes = c.failTimes;
    }
    const size_t statusBefore = Requests("status");
    Call call;
    const int retries = c.retries;
    call.chunkRetry = [retries](int, uint32_t, int, uint32_t attempts) {
      return static_cast<int>(attempts) < retries ? 1 : 0;
    };
    EXPECT_EQ(Upload(source, "retry.bin", Digest(content), call), c.code);
    EXPECT_EQ(Requests("status") - statusBefore, c.statusRequests);
    std::lock_guard<std::mutex> callLock(call.mutex);
    for (const auto& ask : call.retryAsks) {
      EXPECT_EQ(std::get<0>(ask), VEXIO_CHUNK_PART);
      EXPECT_EQ(std::get<1>(ask), 3u);  // only the failing part asks
      EXPECT_EQ(std::get<2>(ask), 32);
    }
    if (c.code == 201) {
      std::lock_guard<std::mutex> lock(server_.mutex);
      EXPECT_TRUE(server_.committed == content);
    }
  }
  std::lock_guard<std::mutex> lock(server_.mutex);
  server_.failPartFor = -1;
}

// A session that expires in the middle of an upload: its parts get 404 and a
// new session carries the whole file, once; expiring again ends with 404.
TEST_F(ResumeTest, ExpiryMidUploadStartsOneNewSession) {
  const std::string content = Pattern(6 * kPart + 9, 5);
  const fs::path source = local_.Path() / "expiry.bin";
  WriteAll(source, content);
  Options(1);
  for (int expiries : {1, 2}) {
    SCOPED_TRACE(expiries);
    {
      std::lock_guard<std::mutex> lock(server_.mutex);
      server_.expiries = expiries;
      server_.expireAfter = server_.partsAccepted + 2;
    }
    const size_t beginBefore = Requests("begin");
    Call call;
    const int code = Upload(source, "expiry.bin", Digest(content), call);
    EXPECT_EQ(Requests("begin") - beginBefore, 2u);
    EXPECT_EQ(code, expiries == 1 ? 201 : 404);
    if (code == 201) {
      std::lock_guard<std::mutex> lock(server_.mutex);
      EXPECT_TRUE(server_.committed == content);
    }
  }
}

// Cancelling with parts in flight stops every one of them at once.
TEST_F(ResumeTest, CancelStopsEveryPartInFlight) {
  const std::string content = Pattern(10 * kPart, 6);
  const fs::path source = local_.Path() / "cancel.bin";
  WriteAll(source, content);
  {
    std::lock_guard<std::mutex> lock(server_.mutex);
    server_.holdUntilClosed = true;
  }
  VexioClient client(MakeRecord(20, 60, kPart));
  Call call;
  call.serverType = VEXIO_SERVER_TYPE_CHUNKED;
  client.Upload(call, vexio_put, server_.Url("cancel.bin"), source.string(),
                vexio_transfer_chunked);
  {
    std::unique_lock<std::mutex> lock(server_.mutex);
    ASSERT_TRUE(server_.changed.wait_for(lock, std::chrono::seconds(10),
                                         [this] { return server_.partsInFlight == 4; }));
  }
  EXPECT_EQ(vexioCancel(client.Handle(), call.id.load()), 0);
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.final, Call::kCancellation);
  std::unique_lock<std::mutex> lock(server_.mutex);
  EXPECT_TRUE(server_.changed.wait_for(lock, std::chrono::seconds(10),
                                       [this] { return server_.closedByClient == 4; }));
  EXPECT_EQ(call.Finals(), 1);
}

// Records that can never be resumed go: the file is gone or changed, the
// record is too old, or there are too many.
TEST(UploadRecordTest, SweepRemovesWhatCannotBeResumed) {
  TempFolder state("vexio_record_sweep");
  TempFolder local("vexio_record_local");
  const std::string folder = state.Path().string();
  auto make = [&](const std::string& name, const std::string& destination) {
    const fs::path file = local.Path() / name;
    WriteAll(file, name);
    vexio::VexioUploadRecord record;
    record.sessionUrl = "https://h/s/" + name;
    record.destination = destination;
    record.localPath = file.string();
    record.partSize = kPart;
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_TRUE(vexio::VexioFileIdentity::Of(fd, record.file));
    ::close(fd);
    const std::string path = vexio::VexioUploadRecord::PathFor(folder, destination, file.string());
    EXPECT_TRUE(record.Save(path, false));
    return path;
  };
  const std::string kept = make("kept", "https://h/a");
  const std::string gone = make("gone", "https://h/b");
  const std::string changed = make("changed", "https://h/c");
  const std::string old = make("old", "https://h/d");
  fs::remove(local.Path() / "gone");
  WriteAll(local.Path() / "changed", "a different size");
  const std::time_t now = std::time(nullptr);
  const timespec times[2] = {{0, UTIME_OMIT},
                             {now - vexio::VexioUploadRecord::kMaxAgeSeconds - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  vexio::VexioUploadRecord::Sweep(folder, now);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(changed));
  EXPECT_FALSE(fs::exists(old));

  for (size_t i = 0; i < vexio::VexioUploadRecord::kMaxRecords + 5; ++i)
    make("n" + std::to_string(i), "https://h/n" + std::to_string(i));
  vexio::VexioUploadRecord::Sweep(folder, now);
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(state.Path() / "uploads")) {
    (void)entry;
    ++left;
  }
  EXPECT_EQ(left, vexio::VexioUploadRecord::kMaxRecords);

  // A commit to a destination makes every other record for it stale.
  const std::string other = make("other", "https://h/a");
  vexio::VexioUploadRecord::RemoveForDestination(folder, "https://h/a", other);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace qova_test

namespace qova_test {
namespace {

// A file served with ranges and an ETag; knobs choose the faults.
class RangePeer {
 public:
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::string content;
  std::string etag = "\"e1\"";
  bool ranges = true;  // false: every answer is the whole file
  int holdRanges = 0;  // hold ranged answers until this many are in flight
  int inFlight = 0;
  int maxInFlight = 0;
  std::string resetRange;         // this Range header is answered by a reset, once
  bool changeAfterFirst = false;  // the entity changes after the first answer
  int requests = 0;

  LoopbackPeer peer{[this](const PeerRequest& request, PeerConnection& connection) {
    std::unique_lock<std::mutex> lock(mutex);
    ++requests;
    const std::string range = request.Header("Range");
    const std::string ifRange = request.Header("If-Range");
    unsigned long long first = 0, last = 0;
    const bool ranged = ranges &&
                        std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2 &&
                        (ifRange.empty() || ifRange == etag);
    if (!ranged) {
      connection.Send(LoopbackPeer::Response(200, "OK", {{"ETag", etag}}, content));
      return;
    }
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    changed.notify_all();
    if (holdRanges > 0 && first > 0)
      changed.wait_for(lock, std::chrono::seconds(10),
                       [this] { return maxInFlight >= holdRanges; });
    --inFlight;
    if (range == resetRange) {
      resetRange.clear();
      // The right head, then the connection breaks three bytes into the body.
      connection.Send("HTTP/1.1 206 Partial Content\r\nETag: " + etag +
                      "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                      std::to_string(last) + "/" + std::to_string(content.size()) +
                      "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\nabc");
      connection.Reset();
      return;
    }
    last = std::min<unsigned long long>(last, content.size() - 1);
    const std::string body = content.substr(first, last - first + 1);
    connection.Send(LoopbackPeer::Response(
        206, "Partial Content",
        {{"ETag", etag},
         {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(content.size())}},
        body));
    if (changeAfterFirst) {
      changeAfterFirst = false;
      content = Pattern(content.size(), 99);
      etag = "\"e2\"";
    }
  }};
};

class ParallelDownloadTest : public ::testing::Test {
 protected:
  RangePeer server_;
  TempFolder local_{"vexio_ranges"};

  void SetUp() override {
    vexio_transfer_options options{};
    options.downloadParallelRanges = 4;
    options.partSize = kPart;
    vexioSetTransferOptions(&options);
  }
  void TearDown() override { vexioSetTransferOptions(nullptr); }
};

// Ranges come several at once into one file, which replaces the destination
// only once complete; a server without ranges, a piece cut short and an
// entity that changed mid-way all still end with the right file.
TEST_F(ParallelDownloadTest, RangesAssembleTheFile) {
  struct Case {
    const char* name;
    bool ranges;
    const char* resetRange;
    bool change;
    int hold;
    int requests;
  };
  const Case cases[] = {
      {"four ranges at once", true, "", false, 4, 10},
      {"server without ranges", false, "", false, 0, 1},
      {"a range cut short is asked again", true, "bytes=131072-196607", false, 0, 11},
      {"the file changed: one whole request", true, "", true, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = local_.Path() / "file.bin";
    WriteAll(destination, "old");
    {
      std::lock_guard<std::mutex> lock(server_.mutex);
      server_.content = Pattern(9 * kPart + 321, 11);
      server_.etag = "\"e1\"";
      server_.ranges = c.ranges;
      server_.resetRange = c.resetRange;
      server_.changeAfterFirst = c.change;
      server_.holdRanges = c.hold;
      server_.maxInFlight = 0;
      server_.requests = 0;
    }
    VexioClient client(MakeRecord(20, 60, kPart));
    Call call;
    call.chunkRetry = [](int, uint32_t, int, uint32_t attempts) { return attempts < 1 ? 1 : 0; };
    client.Download(call, server_.peer.BaseUrl() + "/file.bin", destination.string());
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.final, Call::kCompletion) << call.textA;
    EXPECT_EQ(call.code, 200);
    std::lock_guard<std::mutex> lock(server_.mutex);
    EXPECT_TRUE(ReadAll(destination) == server_.content);
    if (c.hold) EXPECT_EQ(server_.maxInFlight, c.hold);
    if (!c.change) EXPECT_EQ(server_.requests, c.requests);
    std::lock_guard<std::mutex> callLock(call.mutex);
    for (const auto& report : call.progress) EXPECT_LE(report.first, server_.content.size());
  }
}

}  // namespace
}  // namespace qova_test
