// Giving freed memory back to the system. The C library keeps what a
// thread frees in that thread's arena for reuse, and a large outside reply
// (a crawl's pages, a long export) parsed on a lane thread leaves hundreds
// of megabytes resident across the arenas long after everything of it was
// freed. So the code that received a large reply asks for a return on its
// thread, and the thread's owner (util::WorkLane, util::OwnedThreads)
// returns the memory once the task that held the reply has ended and freed
// it, on that same thread: never on a page command's way.
//
//   util::ask_to_return_freed_memory();      // a large reply came in
//   ...                                      // the task parses it and ends
//   util::return_freed_memory_if_asked();    // by the lane, after the task
//
// Safe from any thread. One return runs at a time in the process; one
// asked for while another runs makes that one go round once more.
#pragma once

namespace quil::util {

// Replies of at least this many bytes leave enough behind to be worth a
// return.
inline constexpr unsigned long kLargeReplyBytes = 1UL << 20;

// Notes on the calling thread that memory it frees soon should go back.
void ask_to_return_freed_memory();

// When this thread asked since its last return: gives what every arena
// holds free back to the system (a few milliseconds for a large heap).
// Whether it did.
bool return_freed_memory_if_asked();

}  // namespace quil::util
