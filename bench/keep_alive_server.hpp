// A loopback HTTP/1.1 server for the client benchmarks: it answers every
// request of a kept-alive connection with the same bytes, a thread per
// connection, for the life of the process.
#pragma once

#include <string>

namespace quil::bench {

// reply: a whole HTTP response, head and body; it must outlive the process's
// requests. The answer: the server's address, "http://127.0.0.1:PORT".
std::string serve_keep_alive(const std::string& reply);

}  // namespace quil::bench
