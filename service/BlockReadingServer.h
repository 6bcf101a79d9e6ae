#pragma once

// BlockReadingServer: the plain-HTTP server of quayside-service. It is
// cpp-httplib's server with its own connection loop: each connection reads
// the socket through a large per-connection buffer, so a 4 MiB upload part
// arrives in a handful of receives instead of one poll and one 4 KiB receive
// per 4 KiB (the HTTP layer's own reads are small and fixed in the library).
// Parsing and routing stay the library's, and so do its keep-alive and
// timeout settings, which the loop applies.
//
// Thread-safety: as httplib::Server; each connection's stream belongs to the
// pool thread serving it.

#include <httplib.h>

namespace qs::service {

class BlockReadingServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace qs::service
