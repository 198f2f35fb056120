/*
 * Keeps whole sessions in memory and serves them while SQLite's data_version, asked on a separate
 * probe connection, shows no commit that has not been brought in. A read goes through check_out,
 * then load on a miss, then keep, which stores the result only if the entry's generation still
 * matches the ticket. A write is bracketed by before_write and after_write: an update hook
 * collects the touched row ids, which are read back and patched into the kept sessions. The
 * entries, their message count and the known version are shared under mutex_, while database reads
 * of rows and the patching run outside it.
 */
#include "zelvo/session/snapshot_cache.hpp"

#include <span>

#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "zelvo/session/conversation_rows.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_rows.hpp"

namespace zelvo::session {

namespace {

using zelvo_provider_types::Message;

// More touched rows than this in one kept session are not applied one by one: the session is
// dropped and read again when needed.
constexpr std::size_t kMaxAppliedRows = 256;

StoreError from_sql(sql::Error e) { return StoreError::from(std::move(e)); }

// A session row with its row id, found by its id or by its row id.
const std::string& session_by_id_sql() {
  static const std::string sql =
      "SELECT " + std::string(kSessionColumns) + ", rowid AS session_rowid FROM sessions WHERE id = ?";
  return sql;
}
const std::string& session_by_rowid_sql() {
  static const std::string sql =
      "SELECT " + std::string(kSessionColumns) + ", rowid AS session_rowid FROM sessions WHERE rowid = ?";
  return sql;
}

// The listing's visibility test, without its failure on metadata SQLite's JSON functions refuse:
// NULL there, and such a row leaves the count to the database.
std::string listed_visible_expr() {
  // The CASE has no ELSE, so metadata that is not valid JSON gives NULL, which read_row_facts
  // turns into -1.
  return "CASE WHEN metadata_json IS NULL THEN 1 WHEN json_valid(metadata_json) THEN (" +
         user_visible_condition("metadata_json") + ") END";
}

// Columns 0-4 as `stored_message_row` reads them, then the row id, the listing's visibility and
// the session.
const std::string& message_rows_sql(bool one_row) {
  static const std::string head = "SELECT role, content_json, created_timestamp, metadata_json, message_id, id, " +
                                  listed_visible_expr() + ", session_id FROM messages ";
  // This order must stay the same as that of before(), because apply finds insert positions by
  // binary search in rows loaded in this order.
  static const std::string of_session = head + "WHERE session_id = ? ORDER BY created_timestamp, id";
  // The row id reported by the update hook is bound here, so this relies on messages.id being the
  // table's row id.
  static const std::string by_rowid = head + "WHERE id = ?";
  return one_row ? by_rowid : of_session;
}

// Brings both timestamp units to seconds: above the threshold the value counts as milliseconds, so
// 1700000000123 becomes 1700000000.
std::int64_t listed_seconds(std::int64_t created) {
  return created > kTimestampMsThreshold ? created / 1000 : created;
}

// Equal timestamps are settled by row id, so (100, 7) comes before (100, 9), and both before (101,
// 2).
bool before(std::int64_t created_a, std::int64_t rowid_a, std::int64_t created_b, std::int64_t rowid_b) {
  return created_a != created_b ? created_a < created_b : rowid_a < rowid_b;
}

// Called by SQLite in the middle of a statement, when the connection must not be used for other
// work, so it only writes down the row id. Rows of a transaction that is later rolled back are
// listed too; read_back then finds what is really stored.
void note_change(void* sink, int op, const char* database, const char* table, sqlite3_int64 rowid) {
  if (std::string_view(database) != "main") return;
  const std::string_view name(table);
  const bool session_row = name == "sessions";
  if (!session_row && name != "messages") return;
  static_cast<std::vector<SnapshotCache::Touched>*>(sink)->push_back(
      {session_row, op == SQLITE_INSERT, static_cast<std::int64_t>(rowid)});
}

}  // namespace

// What the writer read back after a write: the touched rows as they are now.
struct SnapshotCache::Readback {
  struct MessageRow {
    std::int64_t rowid = 0;
    bool fresh = false;   // first touched by an insert: no kept session can hold it already
    bool exists = false;  // still stored
    std::string session_id;
    RowFacts facts;
    std::optional<Message> message;  // read only for a kept session
    // The row is stored but could not be decoded. after_write drops its session, so the next read
    // meets the error itself.
    bool unreadable = false;
  };
  struct SessionRow {
    std::int64_t rowid = 0;
    bool exists = false;
    std::string id;
    std::optional<Session> record;  // read only for a kept session
    bool unreadable = false;
  };
  // Set only after all rows have been gone through; an early return leaves it false, and
  // after_write then drops everything.
  bool ok = false;
  std::uint64_t serial = 0;
  // data_version as the writer's connection sees it. SQLite changes that value for commits of
  // other connections only, so an unchanged value means that no one else wrote.
  std::optional<std::int64_t> writer_version;
  std::vector<MessageRow> messages;
  std::vector<SessionRow> sessions;
  std::unordered_set<std::string> too_many;  // kept sessions touched beyond kMaxAppliedRows
};

namespace {

// The facts a message row's own columns tell, read before its message.
StoreResult<void> read_row_facts(const sql::Row& row, SnapshotCache::RowFacts& facts) {
  auto rowid = row.int64(5);
  if (!rowid) return std::unexpected(from_sql(std::move(rowid.error())));
  auto created = row.int64(2);
  if (!created) return std::unexpected(from_sql(std::move(created.error())));
  auto listed = row.optional_int64(6);
  if (!listed) return std::unexpected(from_sql(std::move(listed.error())));
  facts.rowid = *rowid;
  facts.created = *created;
  // 1 is visible, 0 hidden and -1 unknown.
  facts.listed_visible = *listed ? static_cast<std::int8_t>(**listed != 0) : std::int8_t{-1};
  return {};
}

// The facts the row's message tells; none when the row is not part of the conversation.
void note_message(SnapshotCache::RowFacts& facts, const Message* message) {
  facts.in_conversation = message != nullptr;
  facts.user_visible = message != nullptr && message->metadata.user_visible;
}

// Reads one message row as the conversation read does, with its facts; `decode` false reads
// only the facts.
StoreResult<std::optional<Message>> read_message_row(const sql::Row& row, SnapshotCache::RowFacts& facts,
                                                     bool decode) {
  if (auto read = read_row_facts(row, facts); !read) return std::unexpected(std::move(read.error()));
  // The conversation facts are left untouched here, so facts read without decoding must not go
  // into a kept session.
  if (!decode) return std::optional<Message>{};
  auto message = conversation_row_message(row);
  if (!message) return message;
  note_message(facts, message->has_value() ? &**message : nullptr);
  return message;
}

}  // namespace

SnapshotCache::SnapshotCache(sql::ConnectionOptions probe, Limits limits)
    : probe_options_(std::move(probe)), limits_(limits) {}

SnapshotCache::~SnapshotCache() = default;

std::size_t SnapshotCache::kept_sessions() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(entries_, [](const Entry& e) { return e.kept.has_value(); }));
}

// Values of data_version can be compared only within one connection, so the probe is opened once
// and then reused. The callers hold mutex_ and treat an empty result as an unknown state.
std::optional<std::int64_t> SnapshotCache::probe_version() {
  if (!probe_) {
    auto opened = sql::Connection::open(probe_options_);
    if (!opened) return std::nullopt;
    probe_ = std::move(*opened);
  }
  auto stmt = probe_->prepare("PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = stmt->first_row();
  if (!row) return std::nullopt;
  auto version = row->int64(0);
  if (!version) return std::nullopt;
  return *version;
}

SnapshotCache::Entries::iterator SnapshotCache::find(std::string_view session_id) {
  const auto it = index_.find(session_id);
  return it == index_.end() ? entries_.end() : it->second;
}

// Adds an entry without content whose generation records changes made while a read is in flight.
// The id must not be in the index yet.
SnapshotCache::Entries::iterator SnapshotCache::placeholder(std::string_view session_id) {
  entries_.push_front(Entry{std::string(session_id), 0, std::nullopt});
  index_.emplace(entries_.front().id, entries_.begin());
  shrink(&entries_.front());
  return entries_.begin();
}

// The entry itself stays. Its new generation makes keep refuse a load that started before the
// drop.
void SnapshotCache::drop(Entry& entry) {
  if (entry.kept) kept_messages_ -= entry.kept->rows.size();
  entry.kept.reset();
  ++entry.generation;
}

void SnapshotCache::drop_all() {
  for (auto& entry : entries_) drop(entry);
}

// Evicts from the back, the least recently used end, until both limits hold. The spare entry is
// passed over even if it alone is too large: with a limit of 1000 messages and a spare of 1500,
// all others go and the spare stays.
void SnapshotCache::shrink(const Entry* spare) {
  auto it = entries_.end();
  while (it != entries_.begin() && (index_.size() > limits_.sessions || kept_messages_ > limits_.messages)) {
    --it;
    if (&*it == spare) continue;
    if (it->kept) kept_messages_ -= it->kept->rows.size();
    // The index entry goes first, since its key is read from the list node erased next.
    index_.erase(it->id);
    it = entries_.erase(it);
  }
}

std::optional<SessionSnapshot> SnapshotCache::check_out(std::string_view session_id, Ticket& ticket) {
  std::lock_guard lock(mutex_);
  const auto version = probe_version();
  if (!version) return std::nullopt;
  // Also true on the first call, when no version is known yet.
  if (version != known_version_) {
    // Some commit is not brought in yet: while this process's own write is, nothing kept can be
    // trusted for this read; otherwise it is another connection's, which may have changed anything.
    if (writing_) return std::nullopt;
    drop_all();
    known_version_ = version;
  }
  auto it = find(session_id);
  if (it == entries_.end()) {
    it = placeholder(session_id);
  } else {
    // Moves the entry to the most recently used end; splicing leaves the iterators held in the
    // index valid.
    entries_.splice(entries_.begin(), entries_, it);
    if (it->kept) return it->kept->snapshot;
  }
  // Handed out before the load starts, so that a change noted during the load shows up as a
  // different generation. On the earlier returns the ticket stays unset and the result is not
  // kept.
  ticket = {true, it->generation};
  return std::nullopt;
}

void SnapshotCache::keep(std::string_view session_id, const Ticket& ticket, Kept kept) {
  std::lock_guard lock(mutex_);
  const auto it = find(session_id);
  // The entry may have been evicted, changed by a write, or filled by another reader that finished
  // first; in each case this copy is discarded.
  if (it == entries_.end() || it->generation != ticket.generation || it->kept) return;
  kept_messages_ += kept.rows.size();
  it->kept = std::move(kept);
  shrink(&*it);
}

StoreResult<SnapshotCache::Kept> SnapshotCache::load(sql::ConnectionPool& readers, std::string_view session_id) {
  auto connection = readers.acquire();
  if (!connection) return std::unexpected(from_sql(std::move(connection.error())));
  // One read transaction: the session row and its messages as of one moment.
  auto tx = sql::Transaction::begin_deferred(**connection);
  if (!tx) return std::unexpected(from_sql(std::move(tx.error())));
  Kept kept;
  auto session = blocking::read_session_row(**connection, session_by_id_sql(), session_id, &kept.session_rowid);
  if (!session) return std::unexpected(std::move(session.error()));
  Conversation conversation;
  {
    auto stmt = tx->prepare(message_rows_sql(false));
    if (!stmt) return std::unexpected(from_sql(std::move(stmt.error())));
    stmt->bind(1, session_id);
    // Collects the facts of each row as it is decoded, so kept.rows lines up with in_conversation
    // by index.
    auto decoded = read_conversation_rows(*stmt, [&](const sql::Row& row) -> StoreResult<void> {
      RowFacts facts;
      if (auto read = read_row_facts(row, facts); !read) return read;
      kept.rows.push_back(facts);
      return {};
    });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // messages holds only the rows that belong to the conversation, so the iterator moves on for
    // those alone. With flags true, false, true, rows 0 and 2 get messages 0 and 1.
    auto message = decoded->messages.cbegin();
    for (std::size_t i = 0; i < kept.rows.size(); ++i) {
      note_message(kept.rows[i], decoded->in_conversation[i] ? &*message++ : nullptr);
    }
    conversation = std::move(decoded->messages);
  }
  if (auto r = tx->commit(); !r) return std::unexpected(from_sql(std::move(r.error())));
  seal(kept, std::move(*session), std::move(conversation));
  return kept;
}

void SnapshotCache::RowTotals::add(const RowFacts& row) {
  if (row.in_conversation) conversation.add(row.user_visible, row.created);
  if (row.listed_visible < 0) ++listed_unknown;
  if (row.listed_visible > 0) ++listed;
  // Every row counts for the listing's newest time, hidden ones and those outside the conversation
  // included.
  const auto seconds = listed_seconds(row.created);
  if (!newest_listed || *newest_listed < seconds) newest_listed = seconds;
}

// Counts can be taken back exactly, but a maximum cannot. Of rows at seconds 100 and 105, removing
// the first leaves 105 standing; removing the second marks the totals stale, and seal finds 100
// again from the remaining rows.
void SnapshotCache::RowTotals::remove(const RowFacts& row) {
  if (row.in_conversation) {
    if (row.user_visible) --conversation.visible;
    const auto at = stored_timestamp_to_datetime(row.created);
    if (at && conversation.newest && conversation.newest->seconds == at->seconds) stale = true;
  }
  if (row.listed_visible < 0) --listed_unknown;
  if (row.listed_visible > 0) --listed;
  if (newest_listed == listed_seconds(row.created)) stale = true;
}

// Turns rows, record and conversation into the snapshot that readers share. It needs kept.rows to
// be final, and a scanner that was fed exactly the first messages of this conversation, or none.
void SnapshotCache::seal(Kept& kept, Session record, Conversation conversation) {
  auto& totals = kept.totals;
  // load fills only the rows and leaves the adding up to this rebuild, so new totals must start
  // out stale.
  if (totals.stale) {
    totals = {};
    totals.stale = false;
    for (const auto& row : kept.rows) totals.add(row);
  }
  record.conversation.reset();
  record.message_count = totals.conversation.visible;
  record.last_message_at = totals.conversation.newest;
  auto shared_record = std::make_shared<const Session>(std::move(record));
  // Copied before the conversation is attached, so the shared record stays free of messages.
  auto session = std::make_shared<Session>(*shared_record);
  if (!kept.scanner) kept.scanner.emplace(zelvo_provider_types::goes_to_model_whole);
  // Only messages not yet scanned are fed: with 40 fed and 42 present, the last two.
  kept.scanner->feed(std::span<const zelvo_provider_types::Message>(conversation).subspan(kept.scanner->fed()));
  session->conversation = std::move(conversation);
  // Set after the move, so that the scan is tied to the conversation object the session really
  // holds.
  session->conversation_scan.set(*session->conversation, kept.scanner->result());
  kept.snapshot = {std::move(session), std::move(shared_record)};
  // A single row of unknown visibility leaves the count empty, and record() then declines to
  // answer.
  kept.listed_count = totals.listed_unknown == 0 ? std::optional<std::uint64_t>(totals.listed) : std::nullopt;
  kept.listed_last = totals.newest_listed ? stored_timestamp_to_datetime(*totals.newest_listed) : std::nullopt;
}

StoreResult<SessionSnapshot> SnapshotCache::snapshot(sql::ConnectionPool& readers, std::string_view session_id) {
  Ticket ticket;
  if (auto served = check_out(session_id, ticket)) return std::move(*served);
  auto loaded = load(readers, session_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Copied out first, because keep takes the loaded content over.
  auto snapshot = loaded->snapshot;
  if (ticket.keep) keep(session_id, ticket, std::move(*loaded));
  return snapshot;
}

std::optional<Session> SnapshotCache::record(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto version = probe_version();
  // Unlike check_out, this neither drops content nor adopts the new version, and it does not
  // change the eviction order.
  if (!version || version != known_version_) return std::nullopt;
  const auto it = find(session_id);
  if (it == entries_.end() || !it->kept || !it->kept->listed_count) return std::nullopt;
  Session out = *it->kept->snapshot.record;
  // The listing counts by its own SQL test, which can differ from the count taken from the decoded
  // messages.
  out.message_count = *it->kept->listed_count;
  out.last_message_at = it->kept->listed_last;
  return out;
}

// Must be followed by after_write, which clears writing_ again. touched_ is used without the
// mutex, so writes have to come one at a time.
void SnapshotCache::before_write(sql::ConnectionPool& writer) {
  touched_.clear();
  if (auto connection = writer.acquire(); connection && (*connection)->serial() != hooked_serial_) {
    // The hook belongs to one connection and is set again when the serial shows a new one. It
    // keeps a pointer to touched_, so that member must stay in place while the connection can
    // write.
    sqlite3_update_hook((*connection)->handle(), &note_change, &touched_);
    hooked_serial_ = (*connection)->serial();
    // A new connection has no history to compare with.
    writer_version_.reset();
  }
  std::lock_guard lock(mutex_);
  // Set before the commit, so that a reader seeing the new version does not take it for a foreign
  // commit and adopt it.
  writing_ = true;
}

SnapshotCache::Readback SnapshotCache::read_back(sql::ConnectionPool& writer, const std::vector<Touched>& touched,
                                                 const std::unordered_set<std::string>& kept_ids) {
  Readback back;
  auto connection = writer.acquire();
  if (!connection) return back;
  back.serial = (*connection)->serial();
  sql::Connection& db = **connection;
  {
    // Before the rows: a commit of another connection that the value misses comes after the
    // probe too, which then tells the next read. So the rows need no transaction of their own.
    auto stmt = db.prepare("PRAGMA data_version");
    if (!stmt) return back;
    auto row = stmt->first_row();
    if (!row) return back;
    auto version = row->int64(0);
    if (!version) return back;
    back.writer_version = *version;
  }
  std::unordered_set<std::int64_t> seen_messages;
  std::unordered_set<std::int64_t> seen_sessions;
  for (const auto& t : touched) {
    if (t.session_row) {
      // Only the first touch of a row counts. Insert then update of row 12 gives one fresh entry;
      // delete then insert gives one that is not fresh, so its old version is looked for and
      // removed.
      if (seen_sessions.insert(t.rowid).second) back.sessions.push_back({t.rowid, false, {}, std::nullopt, false});
    } else if (seen_messages.insert(t.rowid).second) {
      Readback::MessageRow row;
      row.rowid = t.rowid;
      row.fresh = t.inserted;
      back.messages.push_back(std::move(row));
    }
  }
  std::unordered_map<std::string, std::size_t> per_session;
  for (auto& m : back.messages) {
    auto stmt = db.prepare(message_rows_sql(true));
    if (!stmt) return back;
    stmt->bind(1, m.rowid);
    auto more = stmt->step();
    if (!more) return back;
    // The row is gone; exists stays false, which later means a deletion.
    if (!*more) continue;
    auto session_id = stmt->row().text(7);
    if (!session_id) return back;
    m.exists = true;
    m.session_id = std::move(*session_id);
    bool decode = kept_ids.contains(m.session_id);
    // Counts decoded rows only: 256 are decoded, and the 257th marks the session and stops
    // decoding for it.
    if (decode && ++per_session[m.session_id] > kMaxAppliedRows) {
      back.too_many.insert(m.session_id);
      decode = false;
    }
    auto message = read_message_row(stmt->row(), m.facts, decode);
    if (!message) {
      m.unreadable = true;
      continue;
    }
    m.message = std::move(*message);
  }
  for (auto& s : back.sessions) {
    auto stmt = db.prepare(session_by_rowid_sql());
    if (!stmt) return back;
    stmt->bind(1, s.rowid);
    auto more = stmt->step();
    if (!more) return back;
    if (!*more) continue;
    auto id = stmt->row().text("id");
    if (!id) return back;
    s.exists = true;
    s.id = std::move(*id);
    // For a session that is not kept the id is enough, as only its generation will change.
    if (!kept_ids.contains(s.id)) continue;
    auto record = session_from_row(stmt->row());
    if (record) {
      s.record = std::move(*record);
    } else {
      s.unreadable = true;
    }
  }
  back.ok = true;
  return back;
}

namespace {

using Rows = std::vector<SnapshotCache::RowFacts>;

// The row with this id, searched from the newest end, where touched rows usually are.
std::optional<std::size_t> find_row(const Rows& rows, std::int64_t rowid) {
  for (std::size_t i = rows.size(); i-- > 0;)
    if (rows[i].rowid == rowid) return i;
  return std::nullopt;
}

// Where the row at `index` of `rows` (or a row inserted there) stands in the conversation.
std::size_t conversation_index(const Rows& rows, std::size_t index, std::size_t conversation_size) {
  // Counted from the end, because touched rows are usually near it. With conversation flags 1, 0,
  // 1, 1 and three messages, index 2 has two behind it and so stands at 1; index 4 gives 3, the
  // end.
  std::size_t after = 0;
  for (std::size_t i = index; i < rows.size(); ++i) after += rows[i].in_conversation ? 1 : 0;
  return conversation_size - after;
}

}  // namespace

// Works on content already taken out of the cache, so no lock is needed. Old versions of all
// touched rows are removed before the current ones are inserted, because a changed timestamp can
// move a row.
void SnapshotCache::apply(Kept& kept, const std::string& session_id, Readback& back) {
  Session record = *kept.snapshot.record;
  for (auto& s : back.sessions) {
    if (s.exists && s.id == session_id && s.record) {
      record = std::move(*s.record);
      kept.session_rowid = s.rowid;
    }
  }
  Conversation conversation;
  {
    auto session = std::move(kept.snapshot.session);
    kept.snapshot = {};
    // Nobody else holds it, so it changes in place rather than being copied.
    if (session.use_count() == 1) {
      // The cast is allowed because seal creates the object as a non-const Session. No new holder
      // can appear, since the cache no longer offers this snapshot.
      conversation = std::move(*const_cast<Session&>(*session).conversation);
    } else {
      conversation = *session->conversation;
    }
  }
  // Whether the conversation only grew at its end, so that the scan goes on where it stopped.
  bool appended = true;
  for (const auto& m : back.messages) {
    if (m.fresh) continue;
    const auto at = find_row(kept.rows, m.rowid);
    if (!at) continue;
    if (kept.rows[*at].in_conversation) {
      appended = false;
      // Taken before the row is erased below, while rows and conversation still agree.
      const auto index = conversation_index(kept.rows, *at, conversation.size()) ;
      conversation.erase(conversation.begin() + static_cast<std::ptrdiff_t>(index));
    }
    kept.totals.remove(kept.rows[*at]);
    kept.rows.erase(kept.rows.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  for (auto& m : back.messages) {
    // A message that moved to another session has been removed above and is not inserted here.
    if (!m.exists || m.session_id != session_id) continue;
    const auto at = std::ranges::upper_bound(kept.rows, m.facts, [](const RowFacts& a, const RowFacts& b) {
      return before(a.created, a.rowid, b.created, b.rowid);
    });
    const auto index = static_cast<std::size_t>(at - kept.rows.begin());
    if (m.facts.in_conversation) {
      const auto position = conversation_index(kept.rows, index, conversation.size());
      appended = appended && position == conversation.size();
      conversation.insert(conversation.begin() + static_cast<std::ptrdiff_t>(position), std::move(*m.message));
    }
    kept.totals.add(m.facts);
    kept.rows.insert(at, m.facts);
  }
  // A removal or an insertion in the middle makes the scanned part invalid, so seal starts a new
  // scan from the first message.
  if (!appended || !kept.scanner || kept.scanner->fed() > conversation.size()) kept.scanner.reset();
  seal(kept, std::move(record), std::move(conversation));
}

void SnapshotCache::after_write(sql::ConnectionPool& writer) {
  const auto touched = std::exchange(touched_, {});
  std::optional<std::int64_t> probed;
  std::unordered_set<std::string> kept_ids;
  {
    // Probed before the rows are read back: when the writer's own value shows no other commit
    // by then, none came before this value either.
    std::lock_guard lock(mutex_);
    probed = probe_version();
    for (const auto& entry : entries_)
      if (entry.kept) kept_ids.insert(entry.id);
  }
  auto back = read_back(writer, touched, kept_ids);
  // True when the hooked connection is still in use and its data_version has not moved since the
  // last write, so the touched rows explain the whole change. The first write on a new connection
  // has no earlier value and fails this test.
  const bool own_only = back.ok && probed && writer_version_ && back.serial == hooked_serial_ &&
                        back.writer_version == writer_version_;
  writer_version_ = back.ok && back.serial == hooked_serial_ ? back.writer_version : std::nullopt;

  struct Taken {
    std::string id;
    std::uint64_t generation;
    Kept kept;
  };
  std::vector<Taken> taken;
  {
    std::lock_guard lock(mutex_);
    if (!own_only) {
      drop_all();
      // If the probe failed this is empty, so the next successful probe counts as a change.
      known_version_ = probed;
      writing_ = false;
      return;
    }
    std::unordered_set<std::string> touched_sessions;
    std::unordered_set<std::string> unreadable;
    // A deleted row whose session is not known: reads in flight may have seen it.
    bool unplaced = false;
    for (const auto& m : back.messages) {
      if (m.exists) {
        touched_sessions.insert(m.session_id);
        if (m.unreadable) unreadable.insert(m.session_id);
      }
      if (m.fresh) continue;
      const auto own = m.exists ? find(m.session_id) : entries_.end();
      // Shortcut for a plain update: the row is still in the session that holds it, and the other
      // sessions need no search.
      if (own != entries_.end() && own->kept && find_row(own->kept->rows, m.rowid)) continue;
      bool found = false;
      // Deleted or moved rows are searched for in all kept sessions, so that the former owner is
      // patched as well.
      for (const auto& entry : entries_) {
        if (entry.kept && find_row(entry.kept->rows, m.rowid)) {
          touched_sessions.insert(entry.id);
          found = true;
        }
      }
      unplaced = unplaced || (!m.exists && !found);
    }
    for (const auto& s : back.sessions) {
      if (s.exists) {
        touched_sessions.insert(s.id);
        if (s.unreadable) unreadable.insert(s.id);
        continue;
      }
      unplaced = true;
      // The id of a deleted session row can no longer be read, so a kept session is recognised by
      // its stored row id and dropped.
      for (const auto& entry : entries_)
        if (entry.kept && entry.kept->session_rowid == s.rowid) unreadable.insert(entry.id);
    }
    for (auto& entry : entries_) {
      const bool touched_here = touched_sessions.contains(entry.id) || unreadable.contains(entry.id);
      // An unplaced deletion also touches every entry without content, since any read in flight
      // may include the deleted row.
      if (!touched_here && !(unplaced && !entry.kept)) continue;
      if (!entry.kept) {
        // A session missing from kept_ids was stored after that set was taken, so its messages
        // were not decoded.
        ++entry.generation;
      } else if (!kept_ids.contains(entry.id) || back.too_many.contains(entry.id) || unreadable.contains(entry.id)) {
        // Not read back in full for this session: it is read again when needed.
        drop(entry);
      } else {
        // The new generation marks this taking and is checked again before the patched content
        // goes back.
        ++entry.generation;
        kept_messages_ -= entry.kept->rows.size();
        taken.push_back({entry.id, entry.generation, std::move(*entry.kept)});
        entry.kept.reset();
      }
    }
  }
  for (auto& t : taken) apply(t.kept, t.id, back);
  std::lock_guard lock(mutex_);
  for (auto& t : taken) {
    const auto it = find(t.id);
    // Eviction, another change or newer content in the meantime wins over the patched copy.
    if (it == entries_.end() || it->generation != t.generation || it->kept) continue;
    kept_messages_ += t.kept.rows.size();
    it->kept = std::move(t.kept);
  }
  shrink(nullptr);
  // Adopted only once the patched content is in place; until then readers that see the new version
  // go to the database.
  known_version_ = probed;
  writing_ = false;
}

}  // namespace zelvo::session
