// Demand service: receivers register, refresh and unregister the UDP port on
// which they want the stream over TCP 8066, one request per connection; the
// UDP sender sends to every registered receiver while the destination is
// 0.0.0.0. An entry expires after 60 seconds without a refresh.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/demand_records.h"

struct conn_client;

// Handles the n bytes of one request received on connection sock from
// address `from`: checks the message, registers, refreshes or unregisters,
// and replies on sock (nothing for a message that is not a request).
void demand_serve(conn_client* client, int sock, in_addr from, const unsigned char* buf, size_t n);
// Fills the 24-byte reply for the request and entry `index` (n = no entry).
void demand_fill_reply(const conn_client* client, int index, const demand_request* req,
                       demand_answer* out);
// Sends the reply on the connection; always 0.
int connection_return(conn_client* client, int index, int sock, const demand_request* req);

// TCP port of the service; tests use a free port of their own.
extern std::atomic<uint16_t> qmn_demand_port;
