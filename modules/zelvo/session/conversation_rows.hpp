#pragma once

// The rows of a conversation query decoded into messages, the one way every reader of a whole
// conversation takes. Only the store's own sources include this.
//
// Decoding the JSON of a row costs several times what SQLite takes to step onto it, so a long
// conversation is decoded in parallel while the calling thread goes on stepping:
// - The calling thread steps the statement and reads every column there (a column that cannot
//   be read fails the read at its row, as it would one row at a time). It copies the texts of
//   each message row into the current batch, whose rows share one buffer, and stops stepping at
//   the first such failure, or once some decoded row has failed.
// - Up to kParallelDecodeRows rows nothing is handed over: when the statement ends before that,
//   the calling thread decodes the batches itself. Past it, every full batch is offered to a
//   small, fixed set of decode workers (up to eight threads with the reader's own; started on
//   first use, joined at exit), which take the offers in order. Once the statement has ended the
//   calling thread takes batches nobody took yet, so a read never waits for workers busy with
//   another read: it waits only for batches a worker is decoding at that moment.
// - Each batch decodes its rows in order into messages of its own, up to its first row that
//   does not decode. The batches are joined in row order at the end, and of all failures the
//   one of the earliest row wins, whichever finished first: the result is the one a decode row
//   by row gives, rows of another role left out the same way.
// Every hand-off (a batch offered, taken, finished) goes through the read's mutex.

#include <cstddef>
#include <functional>
#include <vector>

#include "zelvo/session/session.hpp"
#include "zelvo/session/sql/sqlite.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// Conversations of fewer rows are decoded by the calling thread alone.
inline constexpr std::size_t kParallelDecodeRows = 256;

struct DecodedConversation {
  Conversation messages;
  // For each row, in row order: whether it holds a message of the conversation.
  std::vector<bool> in_conversation;
};

// Steps `stmt` (prepared and bound; columns 0-4 as stored_message_view reads them) to its end
// and decodes each row as conversation_row_message does. `before_row`, when given, reads the
// caller's own columns of each row on this thread before the row's message columns are read;
// its error fails the read at that row. The first row that fails in row order gives the error.
StoreResult<DecodedConversation> read_conversation_rows(
    sql::Statement& stmt, const std::function<StoreResult<void>(const sql::Row&)>& before_row = {});

// Sets up the decode workers' holder, starting no thread. The thread pools that read
// conversations call it before they are made, so that at exit the workers are joined after them.
void construct_decode_workers();

}  // namespace zelvo::session
