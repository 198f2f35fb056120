#include "zelvo/session/conversation_rows.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo/session/session_rows.hpp"

namespace zelvo::session {

namespace {

using zelvo_provider_types::Message;
using zelvo_provider_types::Role;

// A batch is full at either count. Small enough that the batches still being decoded when the
// statement ends take little time, large enough that handing one over costs little beside it.
constexpr std::size_t kBatchRows = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;

constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

struct Span {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// A message row's columns, its texts kept in its batch's buffer.
struct PendingRow {
  std::size_t index = 0;  // among all the rows the statement gave
  std::int64_t created = 0;
  Role role = Role::User;
  bool has_metadata = false;
  bool has_id = false;
  Span content;
  Span metadata;
  Span message_id;
};

struct RowFailure {
  std::size_t row = kNoRow;
  StoreError error;
};

// What the stepping thread copies: the message rows, their texts in one buffer.
struct BatchInput {
  std::string text;
  std::vector<PendingRow> rows;

  void clear() {
    text.clear();
    rows.clear();
  }
};

struct Batch {
  enum class State : std::uint8_t { Waiting, Taken, Done };

  BatchInput input;
  std::size_t first_row = 0;
  State state = State::Waiting;       // under the read's mutex once the batch is handed over
  std::vector<Message> messages;      // one per row, up to the first that fails
  std::optional<RowFailure> failure;  // that row

  // Decodes the rows in order, up to the first that fails.
  void decode() {
    const std::string_view all(input.text);
    const auto part = [&](Span s) { return all.substr(s.offset, s.size); };
    messages.reserve(input.rows.size());
    for (const auto& row : input.rows) {
      const StoredMessageView view{zelvo_provider_types::mcp::role_text(row.role), part(row.content), row.created,
                                   row.has_metadata ? std::optional(part(row.metadata)) : std::nullopt,
                                   row.has_id ? std::optional(part(row.message_id)) : std::nullopt};
      auto message = conversation_view_message(view);
      if (!message) {
        failure = RowFailure{row.index, std::move(message.error())};
        break;
      }
      // The role is a conversation one, so the row always holds a message.
      messages.push_back(std::move(message->value()));
    }
  }
};

bool full(const BatchInput& input) { return input.rows.size() >= kBatchRows || input.text.size() >= kBatchBytes; }

void add_row(BatchInput& input, std::size_t index, Role role, const StoredMessageView& view) {
  const auto keep = [&](std::string_view part) {
    Span span{input.text.size(), part.size()};
    input.text.append(part);
    return span;
  };
  PendingRow row;
  row.index = index;
  row.created = view.created_timestamp;
  row.role = role;
  row.content = keep(view.content_json);
  if (view.metadata_json) {
    row.has_metadata = true;
    row.metadata = keep(*view.metadata_json);
  }
  if (view.message_id) {
    row.has_id = true;
    row.message_id = keep(*view.message_id);
  }
  input.rows.push_back(row);
}

// One parallel read, shared by its reader and the workers that decode its batches.
struct Decoding {
  explicit Decoding(bool redacting) : redacting(redacting) {}

  std::mutex mutex;
  std::condition_variable settled;  // a batch is done
  // Added to by the reader alone, while it steps; the workers reach a batch by its address,
  // which a deque keeps.
  std::deque<Batch> batches;
  std::size_t failed_row = kNoRow;  // the earliest row known to fail
  bool closed = false;              // the reader has its result; the batches are gone
  // Inputs decoded already, for the reader to fill again: their buffers keep their room and
  // stay warm in the caches.
  std::vector<BatchInput> spare;
  // Texts of values in errors follow the reading thread's setting, so the workers take the
  // reader's.
  const bool redacting;

  // A worker's part: decodes the batch unless it was taken already.
  void run(Batch& batch) {
    std::unique_lock lock(mutex);
    if (closed || batch.state != Batch::State::Waiting) return;
    take(batch, lock);
  }

  // With `lock` held on `mutex`, for a waiting batch: decodes it, unlocking meanwhile. A batch
  // after a row known to fail is passed over, as it cannot change the result.
  void take(Batch& batch, std::unique_lock<std::mutex>& lock) {
    if (batch.first_row <= failed_row) {
      batch.state = Batch::State::Taken;
      lock.unlock();
      {
        std::optional<zelvo_common::ScopedValueRedaction> redact;
        if (redacting) redact.emplace();
        batch.decode();
        batch.input.clear();
      }
      lock.lock();
      if (batch.failure) failed_row = std::min(failed_row, batch.failure->row);
      spare.push_back(std::move(batch.input));
    }
    batch.state = Batch::State::Done;
    settled.notify_all();
  }
};

// The decode workers: a fixed set of threads, started when the first read hands a batch over,
// joined when the process ends. A read never depends on them to finish, so a batch offered
// when there are no threads (or after they stopped) is simply left to its reader.
class DecodeWorkers {
 public:
  static DecodeWorkers& instance() {
    static DecodeWorkers workers;
    return workers;
  }

  ~DecodeWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  DecodeWorkers(const DecodeWorkers&) = delete;
  DecodeWorkers& operator=(const DecodeWorkers&) = delete;

  // Whether handing batches over can pay: some worker may run beside the reader.
  bool available() const { return count_ > 0; }

  // A batch of `decoding` for some worker to take.
  void offer(std::shared_ptr<Decoding> decoding, Batch& batch) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!started_) start();
      offers_.push_back({std::move(decoding), &batch});
      // Only an idle worker that no earlier offer wakes already: waking costs the reader, and a
      // busy worker comes back for the offer on its own.
      wake = offers_.size() <= idle_;
    }
    if (wake) wake_.notify_one();
  }

 private:
  DecodeWorkers() : count_(worker_count()) {}

  // Beside the reader's own thread, up to eight threads in all.
  static std::size_t worker_count() {
    const std::size_t hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 0 : std::min<std::size_t>(hardware, 8) - 1;
  }

  // Under the mutex.
  void start() {
    started_ = true;
    try {
      for (std::size_t i = 0; i < count_; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer threads than planned: their readers decode the rest.
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !offers_.empty(); });
      --idle_;
      if (stopping_) return;
      auto offer = std::move(offers_.front());
      offers_.pop_front();
      lock.unlock();
      offer.decoding->run(*offer.batch);
      offer.decoding.reset();
      lock.lock();
    }
  }

  const std::size_t count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  struct Offer {
    std::shared_ptr<Decoding> decoding;
    Batch* batch;
  };
  std::deque<Offer> offers_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace

void construct_decode_workers() { DecodeWorkers::instance(); }

StoreResult<DecodedConversation> read_conversation_rows(
    sql::Statement& stmt, const std::function<StoreResult<void>(const sql::Row&)>& before_row) {
  DecodedConversation out;
  auto& workers = DecodeWorkers::instance();
  // Batches stay with this thread until the rows reach the threshold, then go to `shared`.
  std::deque<Batch> batches;
  std::shared_ptr<Decoding> shared;
  std::size_t message_rows = 0;
  // A row that could not be read here, or the step that failed (at the place of the next row).
  std::optional<RowFailure> stopped;
  BatchInput current;

  // False once a row is known to fail: no row after it can change the result.
  const auto hand_over = [&]() -> bool {
    if (!shared && message_rows >= kParallelDecodeRows && workers.available()) {
      shared = std::make_shared<Decoding>(zelvo_common::values_redacted());
      shared->batches = std::move(batches);
      for (auto& batch : shared->batches) workers.offer(shared, batch);
    }
    if (current.rows.empty()) return true;
    auto& into = shared ? shared->batches : batches;
    into.emplace_back();
    into.back().first_row = current.rows.front().index;
    into.back().input = std::move(current);
    current = BatchInput{};
    if (!shared) return true;
    workers.offer(shared, into.back());
    // Never waits for a worker: without the lock there is simply no spare input this time.
    std::unique_lock lock(shared->mutex, std::try_to_lock);
    if (!lock) return true;
    if (!shared->spare.empty()) {
      current = std::move(shared->spare.back());
      shared->spare.pop_back();
    }
    return shared->failed_row == kNoRow;
  };

  for (std::size_t index = 0;; ++index) {
    auto more = stmt.step();
    if (!more) {
      stopped = RowFailure{index, StoreError::from(std::move(more.error()))};
      break;
    }
    if (!*more) break;
    const auto row = stmt.row();
    if (before_row) {
      if (auto read = before_row(row); !read) {
        stopped = RowFailure{index, std::move(read.error())};
        break;
      }
    }
    auto view = stored_message_view(row);
    if (!view) {
      stopped = RowFailure{index, StoreError::from(std::move(view.error()))};
      break;
    }
    const auto role = conversation_role(view->role);
    out.in_conversation.push_back(role.has_value());
    if (!role) continue;
    add_row(current, index, *role, *view);
    ++message_rows;
    if (full(current) && !hand_over()) break;
  }
  hand_over();

  // The batches in row order: the messages of each joined as soon as it is decoded, while the
  // workers go on with later ones.
  std::optional<RowFailure> first = std::move(stopped);
  const auto join = [&](Batch& batch) {
    if (batch.failure && (!first || batch.failure->row < first->row)) first = std::move(batch.failure);
    if (first) return;
    if (out.messages.empty()) out.messages.reserve(message_rows);
    std::ranges::move(batch.messages, std::back_inserter(out.messages));
    batch.messages = {};
  };
  if (shared) {
    std::unique_lock lock(shared->mutex);
    auto& all = shared->batches;
    // While the next batch in order is being decoded, this thread decodes a later one.
    std::size_t spare_work = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      Batch& batch = all[i];
      if (batch.state == Batch::State::Waiting) shared->take(batch, lock);
      while (batch.state != Batch::State::Done) {
        spare_work = std::max(spare_work, i + 1);
        while (spare_work < all.size() && all[spare_work].state != Batch::State::Waiting) ++spare_work;
        if (spare_work < all.size()) {
          shared->take(all[spare_work], lock);
        } else {
          shared->settled.wait(lock);
        }
      }
      lock.unlock();
      join(batch);
      lock.lock();
    }
    // Offers of this read still queued find it closed.
    shared->closed = true;
    batches = std::exchange(all, {});
  } else {
    for (auto& batch : batches) {
      if (first && batch.first_row > first->row) break;
      batch.decode();
      join(batch);
    }
  }
  if (first) return std::unexpected(std::move(first->error));
  return out;
}

}  // namespace zelvo::session
