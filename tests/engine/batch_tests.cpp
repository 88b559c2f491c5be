// Batch commands: how item paths and the move target are made absolute, which
// client operation each command reaches, and when nothing is sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestConnection.h"

namespace {

using namespace TavroQOVA;
using qovatest::EngineConnectionTest;
using qovatest::ScriptedSyncAPI;
using qovatest::W;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives QOVAEng::PerformBatchCmd against the fixture's scripted client and checks the one client
// call it makes, or that it makes none. Job builds a batch from "folder/name" strings by splitting
// each at its last slash into the two wide-string parts of an item. Paths reads each item's
// internal path back in order, so a test can see which items the engine rewrote before it stopped.
// Every test uses the fixture's Handle and Auth. Client records each operation with its arguments,
// and tests compare the operation name followed by those arguments.
QOVABatchJob Job(QOVABatchJob::QOVABatchCmdType type, const std::vector<std::string>& paths) {
  QOVABatchJob job(type);
  for (const std::string& path : paths) {
    // With no slash, find_last_of returns npos and npos + 1 wraps to 0, so both parts would be the
    // whole string; every caller here passes a slash.
    const size_t slash = path.find_last_of('/');
    job.Items.emplace_back(W(path.substr(0, slash)), W(path.substr(slash + 1)),
                           QOVAFileObj::FILEOBJ_ASSET, "e");
  }
  return job;
}

// Order matches job.Items, so ElementsAre checks position by position which items were rewritten
// and which were left as built.
std::vector<std::string> Paths(const QOVABatchJob& job) {
  std::vector<std::string> paths;
  for (const QOVABatchObj& item : job.Items) paths.push_back(item.InternalPath());
  return paths;
}

using BatchTest = EngineConnectionTest;

// Relative items gain the "R/dromel.store" prefix unless AbsolutePaths is set, leading separators
// are dropped, several items are joined with "|", and the move target is normalised from
// "\\dest\\" before it is added.
TEST_F(BatchTest, EachCommandReachesItsClientOperationWithAbsolutePaths) {
  struct Case {
    QOVABatchJob::QOVABatchCmdType type;
    bool absolute;
    std::vector<std::string> expected;  // the recorded call
  };
  const std::string key = Auth.AuthKey();
  const std::vector<Case> cases = {
      {QOVABatchJob::BATCH_DELETE,
       false,
       {"BatchDelete", key, "R/dromel.store/a/b|R/dromel.store/c/d"}},
      {QOVABatchJob::BATCH_DELETE, true, {"BatchDelete", key, "R/a/b|R/c/d"}},
      {QOVABatchJob::BATCH_ARCHIVE,
       false,
       {"BatchArchive", key, "R/dromel.store/a/b|R/dromel.store/c/d"}},
      // the move target keeps the root's leading "/"
      {QOVABatchJob::BATCH_MOVE,
       false,
       {"BatchMove", key, "/R/dromel.store/dest", "R/dromel.store/a/b|R/dromel.store/c/d"}},
      {QOVABatchJob::BATCH_MOVE, true, {"BatchMove", key, "/R/dest", "R/a/b|R/c/d"}},
  };
  for (const Case& c : cases) {
    // The operation name plus " absolute" labels each case, because both delete cases share the
    // name "BatchDelete".
    SCOPED_TRACE(c.expected[0] + (c.absolute ? " absolute" : ""));
    // Clearing first makes calls.size() count only this case's call, so the ASSERT below catches a
    // command that reaches the client twice.
    Client.ClearCalls();
    // The second path starts with a backslash; the expected "R/.../c/d" shows that the leading
    // separator is removed and not kept as an empty component.
    QOVABatchJob job = Job(c.type, {"a/b", "\\c/d"});
    job.AbsolutePaths(c.absolute);
    // Backslashes at both ends of the target are removed, while the expected move target still
    // begins with "/R/...".
    job.Target(W("\\dest\\"), QOVAWString());
    EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, job), QOVA_OK);
    const auto calls = Client.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The operation name is put in front of the arguments so that one vector comparison checks
    // both.
    std::vector<std::string> recorded{calls[0].Op};
    recorded.insert(recorded.end(), calls[0].Args.begin(), calls[0].Args.end());
    EXPECT_EQ(recorded, c.expected);
  }
}

// An empty delete job is still sent: the item list argument is the empty string, and the scripted
// error comes back unchanged as the command's result.
TEST_F(BatchTest, AnEmptyDeleteJobIsPassedOnUnchanged) {
  QOVABatchJob job(QOVABatchJob::BATCH_DELETE);
  Client.Script("BatchDelete", QOVA_ERR_BATCH_TOO_LARGE);
  EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, job), QOVA_ERR_BATCH_TOO_LARGE);
  ASSERT_EQ(Client.CallCount("BatchDelete"), 1u);
  EXPECT_THAT(Client.CallsTo("BatchDelete")[0].Args, ElementsAre(Auth.AuthKey(), ""));
  EXPECT_THAT(job.Items, IsEmpty());
}

// The client's BatchStatus list is copied onto the items in order, so item 0 gets 204 and item 1
// gets 412, while the overall result stays the scripted multi-status error.
TEST_F(BatchTest, ResultAndPerObjectStatusComeFromTheClient) {
  ScriptedSyncAPI::Reply reply(QOVA_ERR_MULTI_STATUS);
  reply.BatchStatus = {204, 412};
  Client.Script("BatchDelete", reply);
  QOVABatchJob job = Job(QOVABatchJob::BATCH_DELETE, {"a/b", "a/c"});
  EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, job), QOVA_ERR_MULTI_STATUS);
  EXPECT_EQ(job.Items[0].StatusCode(), 204);
  EXPECT_EQ(job.Items[1].StatusCode(), 412);
}

// Values 0 and 4 fall outside the command types used above; each gives QOVA_ERR_NOT_SUPPORTED, and
// the single check after the loop shows neither reached the client.
TEST_F(BatchTest, AnUnknownCommandGives20AndSendsNothing) {
  for (int type : {0, 4}) {
    SCOPED_TRACE(type);
    QOVABatchJob job = Job(static_cast<QOVABatchJob::QOVABatchCmdType>(type), {"a/b"});
    EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, job), QOVA_ERR_NOT_SUPPORTED);
  }
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

// The filter is matched against the rewritten path, so "x/y" is caught as "R/dromel.store/x/y";
// rewriting and checking happen item by item and stop at the first excluded one.
TEST_F(BatchTest, AnExcludedItemStopsTheJobWhereItStands) {
  ASSERT_TRUE(Client.SetExclusionFilter("^(R/dromel\\.store/x)"));
  QOVABatchJob job = Job(QOVABatchJob::BATCH_DELETE, {"a/b", "x/y", "c/d"});
  EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, job), QOVA_ERR_EXCLUDED);
  // items before the excluded one were rewritten, the rest left alone
  EXPECT_THAT(Paths(job), ElementsAre("R/dromel.store/a/b", "x/y", "c/d"));
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

// The items are rewritten and checked first and the target after them, so the target's exclusion
// still leaves "a/b" in its rewritten form.
TEST_F(BatchTest, AnExcludedMoveTargetGives40AfterTheItemsWereRewritten) {
  ASSERT_TRUE(Client.SetExclusionFilter("^(R/dromel\\.store/Private)"));
  QOVABatchJob job = Job(QOVABatchJob::BATCH_MOVE, {"a/b"});
  job.Target(W("Private"), W("inner"));
  EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, job), QOVA_ERR_EXCLUDED);
  EXPECT_THAT(Paths(job), ElementsAre("R/dromel.store/a/b"));
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

// A ".." component in an item or in the target gives QOVA_ERR_INVALID_PARAM before any item is
// rewritten, so even the valid first item keeps its original path.
TEST_F(BatchTest, DotComponentsAreRefusedBeforeAnythingIsRewritten) {
  QOVABatchJob items = Job(QOVABatchJob::BATCH_DELETE, {"a/b"});
  // A default item gets its internal path set directly, which skips the folder and name split that
  // Job performs.
  items.Items.emplace_back();
  items.Items.back().InternalPath("a/../../x");
  EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, items), QOVA_ERR_INVALID_PARAM);
  EXPECT_THAT(Paths(items), ElementsAre("a/b", "a/../../x"));

  QOVABatchJob move = Job(QOVABatchJob::BATCH_MOVE, {"a/b"});
  move.Target(W(".."), W("up"));
  EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, move), QOVA_ERR_INVALID_PARAM);
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

// Covers three ways the command ends before a normal call: an unknown handle id, a client that
// throws, and a signed-out session, for both PerformBatchCmd and GetBatchDeleteSizeLimit.
TEST_F(BatchTest, HandleAuthenticationAndExceptions) {
  QOVAHandle unknown;
  unknown.Id("no-such-connection");
  long limit = -1;
  QOVABatchJob job = Job(QOVABatchJob::BATCH_DELETE, {"a/b"});
  EXPECT_EQ(QOVAEng::PerformBatchCmd(unknown, job), QOVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(QOVAEng::GetBatchDeleteSizeLimit(unknown, limit), QOVA_ERR_INVALID_HANDLE);

  Client.ThrowOn("BatchDelete", 1);
  Client.ThrowOn("GetBatchDeleteSizeLimit", 1);
  EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, job), QOVA_ERR_EXCEPTION);
  EXPECT_EQ(QOVAEng::GetBatchDeleteSizeLimit(Handle, limit), QOVA_ERR_EXCEPTION);
  // Clearing here limits the IsEmpty check at the end to the calls made after sign-out.
  Client.ClearCalls();

  // The expected error is whatever authentication reports for an empty session handle, so the test
  // does not fix a particular code.
  const QOVAErrorType check = QOVAAuthentication::VerifyAuthentication(QOVAAuthHandle());
  SignOut();
  QOVABatchJob fresh = Job(QOVABatchJob::BATCH_DELETE, {"a/b"});
  EXPECT_EQ(QOVAEng::PerformBatchCmd(Handle, fresh), check);
  EXPECT_EQ(QOVAEng::GetBatchDeleteSizeLimit(Handle, limit), check);
  // A refusal because of authentication comes before rewriting, so the item keeps its relative
  // path.
  EXPECT_THAT(Paths(fresh), ElementsAre("a/b"));
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

// The scripted Limit comes back through the out parameter, and the client is asked with the auth
// key as its only argument.
TEST_F(BatchTest, SizeLimitComesFromTheClient) {
  ScriptedSyncAPI::Reply reply;
  reply.Limit = 500;
  Client.Script("GetBatchDeleteSizeLimit", reply);
  long limit = 0;
  EXPECT_EQ(QOVAEng::GetBatchDeleteSizeLimit(Handle, limit), QOVA_OK);
  EXPECT_EQ(limit, 500);
  EXPECT_THAT(Client.CallsTo("GetBatchDeleteSizeLimit")[0].Args, ElementsAre(Auth.AuthKey()));
}

}  // namespace
