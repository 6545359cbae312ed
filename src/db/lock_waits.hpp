// Waits of this process's connections for another connection's lock, and
// a way for long background writers to let the waiting ones go first.
//
// Every connection this store opens counts its statement as waiting from
// the first time its busy handler sleeps for it until the statement
// returns. The busy handler waits in SQLite's own steps for at most 5,000
// ms of real time, however often a commit wakes it early.
// A sleep of a waiting statement ends early when a connection of this
// process commits, so a statement waiting behind this process's own
// writer tries again as soon as that writer lets the store go.
#pragma once

#include <stop_token>

namespace quil::db {

// Lets the statements of this process that wait for another connection's
// lock go first: returns once none waits, when stop is requested, or after
// the busy timeout (by which time every wait then under way has ended). A
// long background writer calls it between two of its transactions,
// holding none, so that a writer waiting behind it (a command holding the
// shared connection, which every other command then waits for) gets the
// store at its next commit, not at whichever pause its busy handler's
// growing steps happen to meet. Safe from any thread.
void let_waiting_writers_in(std::stop_token stop = {});

// How many statements of this process wait for another connection's lock
// now. Safe from any thread.
int writers_waiting();

// For as long as it lives, marks the thread that made it as a long
// background writer that copies the log into the store file itself between
// its transactions (copy_log_into_store). Meanwhile the commits of other
// threads leave that copy to it: a command let in between two batches
// otherwise often found the batch's log not yet copied and copied it at its
// own commit, with two syncs of the store file, while its caller waited.
// The marked thread's own commits copy as any commit does. Made and ended on
// one thread; not copyable.
class LongWriterScope {
 public:
  LongWriterScope();
  ~LongWriterScope();
  LongWriterScope(const LongWriterScope&) = delete;
  LongWriterScope& operator=(const LongWriterScope&) = delete;
};

}  // namespace quil::db
