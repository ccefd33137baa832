// The supervisor's status record: the global qelstatus, rebuilt from the
// network settings, the board's version files, the identity and the setting
// globals; the input type and size derived from the standard name; and the
// status mutex that guards every rebuild and copy of the record.
#pragma once
#include <pthread.h>

#include "common/status_records.h"
#include "master/net_cfg.h"

// The record sent as the status reply (named like its type: the type is
// "struct qelstatus" where the global is in scope).
extern struct qelstatus qelstatus;
// Guards every rebuild of the global record together with the copy sent.
extern pthread_mutex_t mutex;
// Input type of the last rebuild (also set by the peripheral request).
extern uint16_t peripheral_type;

// Rebuilds the six sub-records and the size word of st from the settings;
// the 8 bytes at its end are left as they are. The caller holds the status
// mutex (except at start-up before other threads exist). Returns 0.
int getqelstatus(struct net_cfg_rec* cfg, struct qelstatus* st);
// Input type, width, height and interface of a composed standard name
// ("VGA_1024x768_60Hz", "HDMI_1920x1080p_50Hz", "SDIA_1920x1080i_60Hz", ...).
void gresolution_to_valum(struct peripheral* p, const char* name);
// The application version the board reports: major 6 on board type 3, else
// 3; minor 2.
uint16_t app_version_major(int boardtype);
uint16_t app_version_minor(void);
