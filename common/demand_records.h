// Records of the demand protocol (TCP 8066), which receivers speak to
// register, refresh and unregister the UDP port they want the stream on.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/msghead.h"

enum {
  QMN_DEMAND_PORT = 8066,
  QMN_DEMAND_EXPIRY_S = 60,
  QMN_DEMAND_WAIT_MS = 2000,   // accept wait and read time-out
  QMN_DEMAND_MIN_REQUEST = 20,
  QMN_DEMAND_MAX_REQUEST = 64,
};

// Result codes of the reply.
enum {
  QMN_DEMAND_OK = 0,
  QMN_DEMAND_ILLEGAL_PORT = 1,
  QMN_DEMAND_NOT_ONDEMAND = 2,
  QMN_DEMAND_TABLE_FULL = 3,
  QMN_DEMAND_NOT_LISTED = 4,
};

// Request body (after the msghead of QEL_RQ_CONNECTION).
struct demand_request {
  uint8_t reserved[12];
  uint16_t port;    // UDP port the requester wants the stream on
  uint16_t enable;  // non-zero: register or refresh; 0: unregister
};
static_assert(sizeof(demand_request) == 16);
static_assert(offsetof(demand_request, port) == 12);
static_assert(offsetof(demand_request, enable) == 14);

// Reply body (after the msghead of QEL_RS_CONNECTION).
struct demand_reply {
  int32_t size;    // 20
  int32_t mode;    // 2 in on-demand mode with a non-zero port, else 0
  uint8_t zero[6];
  uint16_t table_size;
  int32_t result;
};
static_assert(sizeof(demand_reply) == 20);
static_assert(offsetof(demand_reply, table_size) == 14);
static_assert(offsetof(demand_reply, result) == 16);

struct demand_message {
  msghead head;
  demand_request body;
};
static_assert(sizeof(demand_message) == 20);

struct demand_answer {
  msghead head;
  demand_reply body;
};
static_assert(sizeof(demand_answer) == 24);
