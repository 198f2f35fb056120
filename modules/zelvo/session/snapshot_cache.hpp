#pragma once

// The sessions the store keeps after reading them, so that reading one again costs next to
// nothing for as long as it is what the database holds. Only the store's own sources include
// this.
//
// A kept session is an immutable, shared snapshot (the session with its conversation and the same
// without it), and for each of its message rows the row id, the stored time and both views of
// its visibility, from which the counts of either kind of read follow. It is served only while
// the database holds nothing newer for it:
// - This process writes through one connection, one write at a time (the store's writer). An
//   update hook on that connection notes every message and session row a write touches. After
//   the write the writer reads those rows back and brings the kept snapshots up to date, so the
//   store's own writes never leave a snapshot stale, committed or rolled back alike: reading the
//   rows back gives whatever they hold now. A kept snapshot no reader holds is updated in place;
//   one still held is copied first.
// - Commits of every other connection (another process, or a connection of this process that is
//   not the writer) are seen through `PRAGMA data_version`, whose value on a connection changes
//   whenever some other connection has committed. A probe connection, which never writes, is
//   asked before a snapshot is served. When its value moved and the move is not explained by a
//   write of this process that has been brought in, every kept snapshot is dropped and the read
//   goes to the database. The writer's own value tells the two apart: it moves only with other
//   connections' commits, so a write after which it did not move left the database as the kept
//   snapshots plus what that write touched.
// - A read that goes to the database keeps what it read unless a write of this process touched
//   that session, or anything was dropped, while it read.
// At most `Limits::sessions` sessions and `Limits::messages` message rows are kept; the least
// recently read go first.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelvo/session/session.hpp"
#include "zelvo/session/session_rows.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

class SnapshotCache {
 public:
  struct Limits {
    std::size_t sessions = 16;
    std::size_t messages = 100'000;
  };

  // `probe` are the settings of the probe connection, opened on first use.
  explicit SnapshotCache(sql::ConnectionOptions probe, Limits limits);
  ~SnapshotCache();
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // Blocking, on a database thread. The session with its conversation, as `get_session` with
  // messages reads it: a kept snapshot when it is current, otherwise read (in one read
  // transaction) on a connection of `readers`.
  StoreResult<SessionSnapshot> snapshot(sql::ConnectionPool& readers, std::string_view session_id);
  // The session without its conversation exactly as `get_session` without messages reads it, when
  // a current kept snapshot can tell; none when the database must be asked.
  std::optional<Session> record(std::string_view session_id);

  // On the writer thread, around every write of this process: before, it marks a write under way
  // and makes sure the writer's connection carries the hook; after, it brings the kept snapshots
  // in line with what the write touched.
  void before_write(sql::ConnectionPool& writer);
  void after_write(sql::ConnectionPool& writer);

  // Sessions kept with their conversation (for tests).
  std::size_t kept_sessions() const;

  // A row the hook noted, for `after_write`.
  struct Touched {
    bool session_row = false;  // a `sessions` row, else a `messages` row
    bool inserted = false;
    std::int64_t rowid = 0;
  };

  // What a kept session knows of one of its message rows.
  struct RowFacts {
    std::int64_t rowid = 0;
    std::int64_t created = 0;
    // The listing's count: 1 or 0, or -1 when its JSON test of the metadata cannot be judged here.
    std::int8_t listed_visible = -1;
    bool in_conversation = false;
    bool user_visible = false;  // the decoded metadata's
  };

 private:
  // The counts over a kept session's rows, kept up to date row by row, so that a write of a few
  // rows costs the same however many the session holds. The newest times are found again from
  // all the rows only when a row that held one of them goes (`stale`).
  struct RowTotals {
    ConversationTally conversation;    // of the rows in the conversation
    std::uint64_t listed = 0;          // the listing counts it
    std::uint64_t listed_unknown = 0;  // the listing's count cannot be judged here
    std::optional<std::int64_t> newest_listed;  // the listing's seconds, of every row
    bool stale = true;
    void add(const RowFacts& row);
    void remove(const RowFacts& row);
  };
  struct Kept {
    SessionSnapshot snapshot;
    std::vector<RowFacts> rows;  // every message row of the session, in conversation order
    RowTotals totals;
    // The repair scan of the conversation, fed again only where it grew; none after any other
    // change, to be made again from the start.
    std::optional<zelvo_provider_types::RepairScanner> scanner;
    std::int64_t session_rowid = 0;
    // The counts a read without messages gives; no count when a row's metadata leaves it to the
    // database.
    std::optional<std::uint64_t> listed_count;
    std::optional<zelvo_common::UtcDateTime> listed_last;
  };
  struct Entry {
    std::string id;
    // Moves whenever what a read in flight saw may no longer be what is stored.
    std::uint64_t generation = 0;
    std::optional<Kept> kept;  // none while a read is in flight, or after a drop
  };
  using Entries = std::list<Entry>;
  struct Ticket {
    bool keep = false;
    std::uint64_t generation = 0;
  };
  struct Readback;

  // Under the mutex.
  std::optional<std::int64_t> probe_version();
  // Serves a current snapshot, or hands out a ticket for a read that may keep what it reads.
  std::optional<SessionSnapshot> check_out(std::string_view session_id, Ticket& ticket);
  Entries::iterator find(std::string_view session_id);
  Entries::iterator placeholder(std::string_view session_id);
  void drop(Entry& entry);
  void drop_all();
  void shrink(const Entry* spare);
  void keep(std::string_view session_id, const Ticket& ticket, Kept kept);

  static StoreResult<Kept> load(sql::ConnectionPool& readers, std::string_view session_id);
  static Readback read_back(sql::ConnectionPool& writer, const std::vector<Touched>& touched,
                            const std::unordered_set<std::string>& kept_ids);
  // Fills the snapshot and the counts from the rows, the record and the conversation.
  static void seal(Kept& kept, Session record, Conversation conversation);
  static void apply(Kept& kept, const std::string& session_id, Readback& back);

  mutable std::mutex mutex_;
  sql::ConnectionOptions probe_options_;
  std::unique_ptr<sql::Connection> probe_;
  Limits limits_;
  // The probe's value for which every kept snapshot is current.
  std::optional<std::int64_t> known_version_;
  bool writing_ = false;
  Entries entries_;  // most recently read first
  std::unordered_map<std::string_view, Entries::iterator> index_;  // keys point into the entries
  std::size_t kept_messages_ = 0;

  // The writer thread's own, outside the mutex.
  std::vector<Touched> touched_;
  std::uint64_t hooked_serial_ = 0;
  // The writer connection's data_version after the last write, none when not known.
  std::optional<std::int64_t> writer_version_;
};

}  // namespace zelvo::session
