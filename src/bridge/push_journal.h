#pragma once
// The push journal: every push the driver acknowledges is first recorded in an SQLite database
// (WAL mode, synchronous FULL), and its record is deleted once its handling has finished (every
// point settled at the broker, every worksheet row written or failed). What a crash, a kill or a
// power loss leaves in the database is handled again at the next start (at least once).
//
// Records are written by one thread of its own, `zavo-journal`: a commit waits for the disk
// (fsync), which must stall neither the event loop nor the push workers. Changes are grouped:
// the writer waits at most `commitWindow` after the first change for more, then writes them in
// one transaction. A push that finishes before its record is written is never written at all.
//
// Bounded by pushes and bytes (the bodies' sizes): beyond either bound the oldest records are
// dropped, counted and logged. Faults never stop the pushes: a database that cannot be opened or
// written (full or read-only disk, permissions) is reported with an error line and the journal
// goes on in memory (Durable() false) until the process restarts; a file that is not a database
// or is corrupt is moved aside (renamed, never deleted) and a fresh one is made in its place.
//
// The table, for operators (sqlite3 <path>):
//   pushes(id INTEGER PRIMARY KEY, kind TEXT "alarm"|"status"|"heartbeat",
//          received INTEGER (ms since the Unix epoch), body TEXT (the push as received))

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/journal_policy.h"

namespace ops {
class Metrics;
}
namespace bridge {

enum class PushKind { kAlarm, kStatus, kHeartbeat };

std::string_view PushKindName(PushKind kind);  // "alarm", "status", "heartbeat"
std::optional<PushKind> PushKindFromName(std::string_view name);

struct JournalSettings {
  std::string path;      // "journal.path": the database file; empty keeps pushes in memory only
  JournalBounds bounds;  // "journal.maxPushes", "journal.maxBytes"
  std::chrono::milliseconds commitWindow{2};  // longest wait for more changes before a commit
  size_t maxBatch = 4096;                     // changes per transaction at most
};

struct JournalRecord {
  uint64_t id = 0;
  PushKind kind = PushKind::kAlarm;
  std::string body;
};

class PushJournal {
 public:
  // Opens (or creates) the database at settings.path, which must not be empty, and starts the
  // writer thread. Never fails: see the fault handling above. Counts into `metrics` (not owned;
  // null: metrics of its own, which nobody reads).
  explicit PushJournal(JournalSettings settings, ops::Metrics* metrics = nullptr);
  // Writes every change queued so far, ends the writer thread and closes the database.
  ~PushJournal();
  PushJournal(const PushJournal&) = delete;
  PushJournal& operator=(const PushJournal&) = delete;

  // Records a push and returns its id. `recorded` runs once the record is on disk (on the writer
  // thread), or once the push's handling finished first, or at once on the calling thread when
  // the journal is in memory. Safe from any thread; ids grow in the order of the calls.
  uint64_t Append(PushKind kind, std::string body, std::function<void()> recorded);

  // The handling of push `id` has finished: its record goes. Ignored after Freeze.
  void Finish(uint64_t id);

  // From now on Finish is ignored: what is still recorded stays for the next start. Called when
  // the process stops, before the transports close, so that messages discarded by the closing
  // are handled again.
  void Freeze();

  // Whether records reach the disk (false after a fault).
  bool Durable() const { return durable_.load(); }

  // Records that were in the database when it was opened, oldest first: at most `limit` of those
  // with an id above `afterId`. Empty when none are left or the database is unreadable.
  std::vector<JournalRecord> Replay(uint64_t afterId, size_t limit);
  // How many records the database held when it was opened.
  uint64_t FoundAtOpen() const { return foundAtOpen_; }

  // What the database holds as of the last commit.
  JournalTotals Totals() const;
  // Records dropped by the bounds so far.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Db;
  struct Op {
    JournalOp op;
    PushKind kind = PushKind::kAlarm;
    int64_t receivedMs = 0;
    std::string body;
    std::function<void()> recorded;
  };

  void open();
  void run();
  void apply(std::vector<Op>& batch);
  // Within the open transaction: drops the oldest records until the totals fit the bounds.
  bool enforceBounds(std::string* error);
  void fault(const std::string& what);

  const JournalSettings settings_;
  std::unique_ptr<ops::Metrics> ownMetrics_;  // only when none is handed in
  ops::Metrics& metrics_;
  std::unique_ptr<Db> db_;
  std::mutex dbMu_;  // every use of db_: the writer's transactions and the replay reads
  std::atomic<bool> durable_{false};
  uint64_t foundAtOpen_ = 0;
  uint64_t replayEnd_ = 0;  // the largest id found at open

  std::mutex mu_;  // guards ops_, stopping_, frozen_
  std::condition_variable wake_;
  std::vector<Op> ops_;
  bool stopping_ = false;
  bool frozen_ = false;
  std::atomic<uint64_t> nextId_{1};

  // The writer's own view (writer thread, or the constructor before it starts).
  JournalTotals totals_;
  std::chrono::steady_clock::time_point lastDropLine_{};
  uint64_t droppedLogged_ = 0;

  std::atomic<uint64_t> pushes_{0}, bytes_{0}, dropped_{0};
  std::thread writer_;
};

}  // namespace bridge
