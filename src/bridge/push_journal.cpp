/*
 * Keeps pushes in an SQLite table until their handling has finished, so that a later run can take
 * up what was left. Append and Finish only add an insert or a delete to ops_ under mu_; one writer
 * thread gathers them, applies each batch in one transaction under dbMu_ and then runs the
 * `recorded` callbacks. Replay reads back, over the same connection, the records that were there
 * at opening. After a fault durable_ turns false and stays so: Append then calls back at once and
 * Finish does nothing.
 */
#include "bridge/push_journal.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/log.h"
#include "ops/metrics.h"

namespace bridge {

namespace {

constexpr auto kDropLineInterval = std::chrono::seconds(5);
// A reader (an operator's sqlite3) may hold the database for a moment: wait for it, within limits.
constexpr int kBusyTimeoutMs = 2000;
// Oldest records looked at per step when the bounds are exceeded.
constexpr int kDropStep = 1024;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
// 0xff is 11, SQLITE_CORRUPT.
bool isCorruption(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

// These names are stored in the kind column; with a changed name, Replay would take older records
// of that kind for alarms.
std::string_view PushKindName(PushKind kind) {
  switch (kind) {
    case PushKind::kAlarm:
      return "alarm";
    case PushKind::kStatus:
      return "status";
    case PushKind::kHeartbeat:
      return "heartbeat";
  }
  return "alarm";
}

std::optional<PushKind> PushKindFromName(std::string_view name) {
  for (PushKind k : {PushKind::kAlarm, PushKind::kStatus, PushKind::kHeartbeat}) {
    if (PushKindName(k) == name) return k;
  }
  return std::nullopt;
}

// The connection and its prepared statements. Errors carry SQLite's text and extended code.
struct PushJournal::Db {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* oldest = nullptr;
  sqlite3_stmt* removeThrough = nullptr;
  sqlite3_stmt* replay = nullptr;
  int lastCode = SQLITE_OK;

  ~Db() {
    for (sqlite3_stmt* s : {insert, remove, oldest, removeThrough, replay}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }

  std::string error(int rc) {
    lastCode = rc;
    return fmt::format("{} ({})", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
  }

  bool exec(const char* sql, std::string* err) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    *err = error(rc);
    return false;
  }

  bool prepare(const char* sql, sqlite3_stmt** stmt, std::string* err) {
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
    if (rc == SQLITE_OK) return true;
    *err = error(rc);
    return false;
  }

  // Opens the file, switches to WAL, makes the table and reads what it holds. False with the
  // reason in *err (lastCode tells a corrupt file from other faults).
  bool open(const std::string& path, JournalTotals* totals, uint64_t* maxId, std::string* err) {
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      *err = error(rc);
      return false;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (!exec("PRAGMA journal_mode=WAL", err)) return false;
    // FULL: the WAL is synced at every commit, so a commit survives a power loss, not only a crash.
    if (!exec("PRAGMA synchronous=FULL", err)) return false;
    // The WAL is reused after each checkpoint; one that a burst (or a reader holding back the
    // checkpoint) made large is cut back to this size afterwards.
    if (!exec("PRAGMA journal_size_limit=16777216", err)) return false;
    if (!exec("CREATE TABLE IF NOT EXISTS pushes (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, "
              "received INTEGER NOT NULL, body TEXT NOT NULL)",
              err)) {
      return false;
    }
    // Reads every record: a damaged file shows here rather than at the first write.
    sqlite3_stmt* count = nullptr;
    // The cast makes length() count bytes instead of characters: a body of 2 Chinese characters
    // counts 6, the same as body.size() in apply. coalesce gives 0 for an empty table, where sum
    // and max are null.
    if (!prepare("SELECT count(*), coalesce(sum(length(CAST(body AS BLOB))), 0), "
                 "coalesce(max(id), 0) FROM pushes",
                 &count, err)) {
      return false;
    }
    const int step = sqlite3_step(count);
    if (step == SQLITE_ROW) {
      totals->pushes = sqlite3_column_int64(count, 0);
      totals->bytes = sqlite3_column_int64(count, 1);
      *maxId = sqlite3_column_int64(count, 2);
    }
    sqlite3_finalize(count);
    if (step != SQLITE_ROW) {
      *err = error(step);
      return false;
    }
    return prepare("INSERT INTO pushes (id, kind, received, body) VALUES (?1, ?2, ?3, ?4)", &insert,
                   err) &&
           prepare("DELETE FROM pushes WHERE id = ?1 RETURNING length(CAST(body AS BLOB))", &remove,
                   err) &&
           prepare("SELECT id, length(CAST(body AS BLOB)) FROM pushes ORDER BY id LIMIT ?1",
                   &oldest, err) &&
           prepare("DELETE FROM pushes WHERE id <= ?1", &removeThrough, err) &&
           prepare(
               "SELECT id, kind, body FROM pushes WHERE id > ?1 AND id <= ?2 ORDER BY id "
               "LIMIT ?3",
               &replay, err);
  }
};

// metrics_ may refer to ownMetrics_, which therefore has to be declared first. The file is opened
// before the writer thread starts, so the thread finds db_ and the totals ready.
PushJournal::PushJournal(JournalSettings settings, ops::Metrics* metrics)
    : settings_(std::move(settings)),
      ownMetrics_(metrics ? nullptr : std::make_unique<ops::Metrics>()),
      metrics_(metrics ? *metrics : *ownMetrics_) {
  // A file size limit (ulimit -f) must make a write fail, not end the process.
  ::signal(SIGXFSZ, SIG_IGN);
  open();
  writer_ = std::thread([this] {
    // Commits wait for the disk (fsync): neither the loop nor the push workers may wait with them.
    pthread_setname_np(pthread_self(), "zavo-journal");
    run();
  });
}

PushJournal::~PushJournal() {
  {
    // Set under the lock so that the writer cannot miss it between testing its condition and going
    // to sleep. run() still applies what is in ops_ before it returns, and db_ goes only after the
    // join.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  std::lock_guard lock(dbMu_);
  db_.reset();
}

void PushJournal::open() {
  const std::string& path = settings_.path;
  auto attempt = [&](std::string* err) {
    db_ = std::make_unique<Db>();
    uint64_t maxId = 0;
    JournalTotals totals;
    if (!db_->open(path, &totals, &maxId, err)) return false;
    totals_ = totals;
    foundAtOpen_ = totals.pushes;
    replayEnd_ = maxId;
    // New ids follow the highest one on file, which keeps them apart from the replay. With 120 as
    // the highest, Replay stops at 120 and the first new push gets 121; an empty table starts at
    // 1.
    nextId_.store(maxId + 1);
    return true;
  };
  std::string err;
  bool ok = attempt(&err);
  // Only a damaged file is moved aside and replaced, and only once; after other faults, such as
  // missing permissions, it stays where it is.
  if (!ok && isCorruption(db_->lastCode)) {
    db_.reset();
    const std::string aside =
        fmt::format("{}.corrupt-{:%Y%m%dT%H%M%S}", path, fmt::localtime(std::time(nullptr)));
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      base::StdLogger().Error(
          fmt::format("推送日志文件损坏, 无法移开: {}: {}, {}", path, err, ec.message()));
    } else {
      // The WAL and its index belong to the damaged file: they go with it.
      for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (std::filesystem::exists(path + suffix, ignored)) {
          std::filesystem::rename(path + suffix, aside + suffix, ignored);
        }
      }
      base::StdLogger().Error(fmt::format("推送日志文件损坏, 已移至 {}: {}", aside, err));
      ok = attempt(&err);
    }
  }
  if (!ok) {
    db_.reset();
    base::StdLogger().Error(fmt::format("推送日志无法打开, 推送只保存在内存中: {}: {}", path, err));
    metrics_.journalDurable.Set(0);
    return;
  }
  durable_.store(true);
  pushes_.store(totals_.pushes);
  bytes_.store(totals_.bytes);
  ops::Metrics& m = metrics_;
  m.journalDurable.Set(1);
  m.journalPushes.Set(static_cast<double>(totals_.pushes));
  m.journalBytes.Set(static_cast<double>(totals_.bytes));
  if (foundAtOpen_ > 0) {
    base::StdLogger().Info(fmt::format("推送日志中有未处理完的推送: {}", foundAtOpen_));
  }
}

uint64_t PushJournal::Append(PushKind kind, std::string body, std::function<void()> recorded) {
  // Taken outside the lock, so inserts of two threads may enter ops_ out of id order. A push's
  // delete still comes after its insert, as the caller learns the id only when Append returns.
  const uint64_t id = nextId_.fetch_add(1);
  if (!durable_.load()) {
    if (recorded) recorded();
    return id;
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = ops_.empty();
    ops_.push_back(
        Op{{JournalOp::kInsert, id}, kind, nowMs(), std::move(body), std::move(recorded)});
    // Wakes the writer only when there is something new for it: at the first change, and when the
    // batch becomes full. With a maxBatch of 64, changes 1 and 64 notify and the ones between do
    // not.
    first = first || ops_.size() == settings_.maxBatch;
  }
  if (first) wake_.notify_one();
  return id;
}

void PushJournal::Finish(uint64_t id) {
  if (!durable_.load()) return;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // Read under the lock Freeze takes: once Freeze has returned no further delete enters ops_,
    // while those already there are still applied.
    if (frozen_) return;
    first = ops_.empty();
    ops_.push_back(Op{{JournalOp::kDelete, id}, PushKind::kAlarm, 0, {}, {}});
    first = first || ops_.size() == settings_.maxBatch;
  }
  if (first) wake_.notify_one();
}

void PushJournal::Freeze() {
  std::lock_guard lock(mu_);
  frozen_ = true;
}

JournalTotals PushJournal::Totals() const { return JournalTotals{pushes_.load(), bytes_.load()}; }

void PushJournal::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ops_.empty(); });
    if (ops_.empty()) return;  // stopping, nothing left
    // Lets more changes gather: one commit (one fsync) for all of them.
    if (!stopping_ && ops_.size() < settings_.maxBatch) {
      wake_.wait_for(lock, settings_.commitWindow,
                     [this] { return stopping_ || ops_.size() >= settings_.maxBatch; });
    }
    std::vector<Op> batch;
    // Leaves ops_ empty, so the next Append or Finish notifies again. Both can go on adding while
    // apply waits for the disk, as mu_ is released.
    batch.swap(ops_);
    lock.unlock();
    apply(batch);
    lock.lock();
  }
}

void PushJournal::apply(std::vector<Op>& batch) {
  if (durable_.load()) {
    std::vector<JournalOp> ops;
    ops.reserve(batch.size());
    for (const Op& op : batch) ops.push_back(op.op);
    const BatchPlan plan = PlanBatch(ops);

    std::string err;
    uint64_t appended = 0;
    {
      // Held to the end of the transaction: Replay uses the same connection and would otherwise
      // see rows that are not committed yet.
      std::lock_guard lock(dbMu_);
      Db& d = *db_;
      JournalTotals totals = totals_;
      bool ok = d.exec("BEGIN IMMEDIATE", &err);
      for (size_t i = 0; ok && i < plan.inserts.size(); ++i) {
        const Op& op = batch[plan.inserts[i]];
        const std::string_view kind = PushKindName(op.kind);
        sqlite3_bind_int64(d.insert, 1, static_cast<sqlite3_int64>(op.op.id));
        sqlite3_bind_text(d.insert, 2, kind.data(), static_cast<int>(kind.size()), SQLITE_STATIC);
        sqlite3_bind_int64(d.insert, 3, op.receivedMs);
        sqlite3_bind_text(d.insert, 4, op.body.data(), static_cast<int>(op.body.size()),
                          SQLITE_STATIC);
        const int rc = sqlite3_step(d.insert);
        sqlite3_reset(d.insert);
        if (rc != SQLITE_DONE) {
          err = d.error(rc);
          ok = false;
          break;
        }
        ++totals.pushes;
        totals.bytes += op.body.size();
        ++appended;
      }
      for (size_t i = 0; ok && i < plan.deletes.size(); ++i) {
        sqlite3_bind_int64(d.remove, 1, static_cast<sqlite3_int64>(plan.deletes[i]));
        // The first step brings the RETURNING row, the second SQLITE_DONE. An id that
        // enforceBounds has dropped before yields SQLITE_DONE at once and leaves the totals alone.
        int rc = sqlite3_step(d.remove);
        if (rc == SQLITE_ROW) {
          const uint64_t size = sqlite3_column_int64(d.remove, 0);
          totals.pushes -= totals.pushes > 0 ? 1 : 0;
          // Clamped because the totals are unsigned: taking 120 from 100 gives 0 instead of
          // wrapping round.
          totals.bytes -= std::min(totals.bytes, size);
          rc = sqlite3_step(d.remove);
        }
        sqlite3_reset(d.remove);
        if (rc != SQLITE_DONE) {
          err = d.error(rc);
          ok = false;
        }
      }
      // enforceBounds works on totals_ itself, so the new totals go in before the commit; `before`
      // brings back the old ones if the transaction fails.
      const JournalTotals before = totals_;
      totals_ = totals;
      if (ok && Exceeds(totals_, settings_.bounds)) ok = enforceBounds(&err);
      if (ok) ok = d.exec("COMMIT", &err);
      if (!ok) {
        // A separate string, so that a failing ROLLBACK does not overwrite the first error, which
        // fault() reports.
        std::string ignored;
        d.exec("ROLLBACK", &ignored);
        totals_ = before;
      }
    }
    if (err.empty()) {
      pushes_.store(totals_.pushes);
      bytes_.store(totals_.bytes);
      ops::Metrics& m = metrics_;
      m.journalAppended.Increment(static_cast<double>(appended));
      m.journalPushes.Set(static_cast<double>(totals_.pushes));
      m.journalBytes.Set(static_cast<double>(totals_.bytes));
    } else {
      fault(err);
    }
  }
  // Recorded, cancelled by a quick finish, or given up on: the push may now be acknowledged.
  for (Op& op : batch) {
    // Runs on the writer thread with neither mutex held, so a slow callback delays the next commit
    // but not Append or Finish. Deletes carry no callback.
    if (op.recorded) op.recorded();
  }
}

// Runs inside apply's transaction with dbMu_ held. Each round looks at up to kDropStep of the
// oldest records and drops as many as needed, until the totals are within the bounds again.
bool PushJournal::enforceBounds(std::string* error) {
  Db& d = *db_;
  uint64_t droppedNow = 0;
  while (Exceeds(totals_, settings_.bounds)) {
    std::vector<uint64_t> ids, sizes;
    sqlite3_bind_int(d.oldest, 1, kDropStep);
    int rc;
    while ((rc = sqlite3_step(d.oldest)) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(d.oldest, 0));
      sizes.push_back(sqlite3_column_int64(d.oldest, 1));
    }
    sqlite3_reset(d.oldest);
    if (rc != SQLITE_DONE) {
      *error = d.error(rc);
      return false;
    }
    if (ids.empty()) {  // the totals were off: nothing is left to drop
      totals_ = {};
      break;
    }
    const size_t n = OldestToDrop(totals_, settings_.bounds, sizes);
    if (n == 0) break;
    // ids is ascending, so one delete takes the first n: with ids 7, 9, 12 and n = 3 it removes
    // everything up to 12.
    sqlite3_bind_int64(d.removeThrough, 1, static_cast<sqlite3_int64>(ids[n - 1]));
    rc = sqlite3_step(d.removeThrough);
    sqlite3_reset(d.removeThrough);
    if (rc != SQLITE_DONE) {
      *error = d.error(rc);
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      totals_.pushes -= totals_.pushes > 0 ? 1 : 0;
      totals_.bytes -= std::min(totals_.bytes, sizes[i]);
    }
    droppedNow += n;
  }
  if (droppedNow == 0) return true;
  const uint64_t total = dropped_.fetch_add(droppedNow) + droppedNow;
  metrics_.journalDropped.Increment(static_cast<double>(droppedNow));
  const auto now = std::chrono::steady_clock::now();
  // The first drop is logged at once, since droppedLogged_ is still 0; later ones at most once per
  // interval, with the running total.
  if (droppedLogged_ == 0 || now - lastDropLine_ >= kDropLineInterval) {
    lastDropLine_ = now;
    droppedLogged_ = total;
    base::StdLogger().Warn(
        fmt::format("推送日志已满 (上限 {} 条, {} 字节), 丢弃最早的推送, 累计丢弃: {}",
                    settings_.bounds.maxPushes, settings_.bounds.maxBytes, total));
  }
  return true;
}

void PushJournal::fault(const std::string& what) {
  // No path sets durable_ again after this. db_ stays open, so Replay can still read what was
  // committed.
  durable_.store(false);
  metrics_.journalDurable.Set(0);
  base::StdLogger().Error(
      fmt::format("推送日志写入失败, 推送只保存在内存中: {}: {}", settings_.path, what));
}

std::vector<JournalRecord> PushJournal::Replay(uint64_t afterId, size_t limit) {
  std::vector<JournalRecord> out;
  std::lock_guard lock(dbMu_);
  // Covers ids above afterId up to replayEnd_. Pushes of this run have higher ids and are left
  // out: they are already in the queue, and would be handled twice.
  if (!db_ || afterId >= replayEnd_) return out;
  Db& d = *db_;
  sqlite3_bind_int64(d.replay, 1, static_cast<sqlite3_int64>(afterId));
  sqlite3_bind_int64(d.replay, 2, static_cast<sqlite3_int64>(replayEnd_));
  sqlite3_bind_int64(d.replay, 3, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(d.replay)) == SQLITE_ROW) {
    JournalRecord r;
    r.id = sqlite3_column_int64(d.replay, 0);
    const auto* kind = reinterpret_cast<const char*>(sqlite3_column_text(d.replay, 1));
    r.kind = PushKindFromName(kind ? kind : "").value_or(PushKind::kAlarm);
    const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(d.replay, 2));
    // The byte count is asked for after the text, so it is the length of that UTF-8 form, and a
    // body with a zero byte is kept whole.
    if (body) r.body.assign(body, sqlite3_column_bytes(d.replay, 2));
    out.push_back(std::move(r));
  }
  sqlite3_reset(d.replay);
  if (rc != SQLITE_DONE) {
    base::StdLogger().Error(fmt::format("推送日志读取失败: {}: {}", settings_.path, d.error(rc)));
  }
  return out;
}

}  // namespace bridge
