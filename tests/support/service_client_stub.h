/*
 * Answers servicev2::Client calls in memory, so code under test can hold a client without a
 * service behind it. Operations return the one error built by unused() and touch neither their
 * arguments nor the caller's target. The exception is SaveExtAsync, which turns the asynchronous
 * save into a direct call of the subclass's SaveExt and hands its result to the callback. The
 * class has no data members, so any record of saved rows, and any locking it needs, belongs to the
 * subclass.
 */
#pragma once
// The service client for tests and fuzz targets that drive the bridge: every operation the driver
// does not use fails with "not used by the driver"; a subclass gives SaveExt, the one it uses.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform_api/servicev2.h"

namespace testsupport {

// SaveExt is not defined here, so SaveExtAsync reaches the subclass's version through virtual
// dispatch. The override keyword on the methods below ties each signature to the client interface:
// when an operation there changes its parameters or return type, this class stops compiling
// instead of quietly leaving the new form unanswered. An operation a test comes to need is
// overridden in the subclass, and the others keep failing.
class ServiceClientStub : public servicev2::Client {
 public:
  using Error = base::Error;
  using Payload = servicev2::Payload;
  using Target = servicev2::Target;
  using Url = servicev2::Url;
  // An alias template, because the methods below use it with several value types: std::string, a
  // vector of RealTimeData, and QueryData.
  template <class T>
  using Result = base::Result<T>;
  using RealTimeData = servicev2::model::RealTimeData;
  using QueryData = servicev2::model::QueryData;

  // Runs SaveExt on the calling thread (the row writer's loop thread in the bridge's tests).
  void SaveExtAsync(const std::string& tableName, const Payload& data,
                    std::function<void(Error)> done) override {
    // SaveExt wants a target to write the service's answer into, but the asynchronous form has no
    // parameter for one. This local map fills that place and is dropped on return, so whatever
    // SaveExt writes there does not reach the caller.
    std::map<std::string, base::json::Value> answer;
    // The callback runs before SaveExtAsync returns, and just once. A caller must therefore not
    // hold a non-recursive lock that its callback also takes, and must have set up whatever the
    // callback reads before making the call. The callback gets SaveExt's error unchanged, so a
    // subclass simulates a failed save by returning an error, and a slow one by blocking, which
    // also holds up the calling thread.
    done(SaveExt(tableName, data, answer));
  }

  // clang-format off
  Error DelEventById(const std::string&, Target) override { return unused(); }
  // Rows of an extension table are addressed by two strings where most by-id operations take one;
  // the same holds for the Find, Replace and Update forms below.
  Error DelExtById(const std::string&, const std::string&, Target) override { return unused(); }
  Error DelGatewayById(const std::string&, Target) override { return unused(); }
  Error DelHandlerById(const std::string&, Target) override { return unused(); }
  Error DelLogById(const std::string&, Target) override { return unused(); }
  Error DelModelById(const std::string&, Target) override { return unused(); }
  Error DelNodeById(const std::string&, Target) override { return unused(); }
  Error DelSettingById(const std::string&, Target) override { return unused(); }
  Error DelTableById(const std::string&, Target) override { return unused(); }
  Error DelUserById(const std::string&, Target) override { return unused(); }
  // The warning operations carry an extra bool whose position varies: after the id here, first in
  // FindWarnQuery, and after the payload in SaveWarn. Check the position when overriding one of
  // them in a subclass.
  Error DelWarnById(const std::string&, bool, Target) override { return unused(); }
  // The operations that take a Url fail as well, here and in Get, Patch, Post and Put, so a test
  // cannot get round the named operations by asking for a path directly.
  Error Delete(const Url&, Target) override { return unused(); }
  Error ChangeCommand(const std::string&, const Payload&, Target) override { return unused(); }
  // The same return expression serves here although the type differs: the Error from unused()
  // converts to a Result that holds the error and no value. A caller must test the result before
  // reading the string.
  Result<std::string> DriverConfig(const std::string&, const std::string&) override { return unused(); }
  // A failing lookup leaves its target as the caller made it, so a test that ignores the error
  // sees its own initial value and not an empty answer.
  Error FindEventById(const std::string&, Target) override { return unused(); }
  Error FindEventQuery(const Payload&, Target) override { return unused(); }
  Error FindExtById(const std::string&, const std::string&, Target) override { return unused(); }
  Error FindExtQuery(const std::string&, const Payload&, Target) override { return unused(); }
  Error FindGatewayById(const std::string&, Target) override { return unused(); }
  Error FindGatewayByType(const std::string&, Target) override { return unused(); }
  Error FindGatewayQuery(const Payload&, Target) override { return unused(); }
  Error FindHandlerById(const std::string&, Target) override { return unused(); }
  Error FindHandlerQuery(const Payload&, Target) override { return unused(); }
  Error FindLogById(const std::string&, Target) override { return unused(); }
  Error FindLogQuery(const Payload&, Target) override { return unused(); }
  Error FindModelById(const std::string&, Target) override { return unused(); }
  Error FindModelQuery(const Payload&, Target) override { return unused(); }
  Error FindNodeById(const std::string&, Target) override { return unused(); }
  Error FindNodeQuery(const Payload&, Target) override { return unused(); }
  Error FindSettingById(const std::string&, Target) override { return unused(); }
  Error FindSettingQuery(const Payload&, Target) override { return unused(); }
  Error FindTableById(const std::string&, Target) override { return unused(); }
  Error FindTableQuery(const Payload&, Target) override { return unused(); }
  Error FindTagsById(const std::string&, Target) override { return unused(); }
  Error FindUserById(const std::string&, Target) override { return unused(); }
  Error FindUserQuery(const Payload&, Target) override { return unused(); }
  Error FindWarnById(const std::string&, bool, Target) override { return unused(); }
  Error FindWarnQuery(bool, const Payload&, Target) override { return unused(); }
  Error Get(const Url&, Target) override { return unused(); }
  // Reports an error and not an empty vector, so code under test can tell "the query failed" from
  // "there are no rows".
  Result<std::vector<RealTimeData>> GetLatest(const Payload&) override { return unused(); }
  Result<QueryData> GetQuery(const Payload&) override { return unused(); }
  Error Patch(const Url&, const Payload&, Target) override { return unused(); }
  Error Post(const Url&, const Payload&, Target) override { return unused(); }
  Result<std::vector<RealTimeData>> PostLatest(const Payload&) override { return unused(); }
  Result<QueryData> PostQuery(const Payload&) override { return unused(); }
  Error Put(const Url&, const Payload&, Target) override { return unused(); }
  Error ReplaceEventById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceExtById(const std::string&, const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceGatewayById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceHandlerById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceLogById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceModelById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceNodeById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceSettingById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceTableById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceUserById(const std::string&, const Payload&, Target) override { return unused(); }
  Error ReplaceWarnById(const std::string&, bool, const Payload&, Target) override { return unused(); }
  Error SaveEvent(const Payload&, Target) override { return unused(); }
  Error SaveGateway(const Payload&, Target) override { return unused(); }
  Error SaveHandler(const Payload&, Target) override { return unused(); }
  Error SaveLog(const Payload&, Target) override { return unused(); }
  // Fails even when the subclass gives SaveExt: a batch is not split into single saves. A driver
  // that changed to batch saving would see this error, and the test would need its own override.
  Error SaveManyExt(const std::string&, const Payload&, Target) override { return unused(); }
  Error SaveModel(const Payload&, Target) override { return unused(); }
  Error SaveNode(const Payload&, Target) override { return unused(); }
  Error SaveSetting(const Payload&, Target) override { return unused(); }
  Error SaveTable(const Payload&, Target) override { return unused(); }
  Error SaveUser(const Payload&, Target) override { return unused(); }
  Error SaveWarn(const Payload&, bool, Target) override { return unused(); }
  Error UpdateEventById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateExtById(const std::string&, const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateGatewayById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateHandlerById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateLogById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateModelById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateNodeById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateSettingById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateTableById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateUserById(const std::string&, const Payload&, Target) override { return unused(); }
  Error UpdateWarnById(const std::string&, bool, const Payload&, Target) override { return unused(); }
  // clang-format on

 protected:
  // Builds a new Error on each call, so no state is shared between threads that use the stub
  // together. It is protected so that a subclass can return the same failure from its own
  // overrides. An Error tests true for success in this code base, so callers see this one through
  // "if (!err)".
  static Error unused() { return base::Fail("not used by the driver"); }
};

}  // namespace testsupport
