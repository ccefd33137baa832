// The encoder's life cycle under the supervisor: the command line built from
// the settings, the child started as ./qelEnc.slave from the working
// directory, its end seen through SIGCHLD, and the main loop that accepts
// control connections and restarts the encoder (2 s after the last
// connection for a settings change, 1 s after an end nobody asked for).
// Also killname, which ends processes of a given name that this supervisor
// started.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

#define NUM_FPP 35
// Named slots of the encoder's argument vector.
enum { PROG_NAME = 0, TARGET_IP_VALUE = 2, URL = 33, URL_VALUE = 34 };
// A slot holds one token: a quoted URL of 127 characters fits.
#define FPP_SLOT_SIZE 132
// The command line as text, for the log lines (URL secrets masked).
#define FPP_LINE_SIZE 256

// Process-wide state of the child (written by the signal handler too).
extern std::atomic<int> slave_pid;      // the running encoder, -1 after a failed start
extern std::atomic<int> global_flag_e;  // 1: its end was seen, no new one started yet
extern std::atomic<int> child_status;   // 1 while an encoder of ours is believed to run
extern std::atomic<int> restart_times;  // starts after unrequested ends since the last requested restart
// Restart requests: restart_flg 2 asks the main loop for the pending change;
// net_cfg_flg and serial_flg (the serial pass-through's) are raised by the
// control handlers.
extern std::atomic<int> restart_flg;
extern std::atomic<int> net_cfg_flg;
extern std::atomic<int> serial_flg;
// Set when a pending change needs the encoder restarted; only a real restart
// clears it, so a change applied live in the same window cannot cancel it.
extern std::atomic<int> restart_needed;

extern int g_boardtype;
extern std::uint8_t g_board_v2;  // 1 when the identity EEPROM exists

// Raises a restart that a live change cannot cancel (for threads without
// the DialogArgs mutex, such as the discovery thread).
void lifecycle_request_restart(void);

// The encoder's argument vector: NUM_FPP slots and a terminating null.
struct SlaveArgv {
  char slot[NUM_FPP][FPP_SLOT_SIZE];
  char* argv[NUM_FPP + 1];
  char line[FPP_LINE_SIZE];
};

// Builds the 35 tokens from the current settings (under the settings lock):
// each value is one token of its own, whatever it contains, so no setting
// can add or shift an option. 0, or -1 when a token is empty (it is passed
// empty). line receives the command line text for the log.
int recreate_fpa(char* argv[], char slots[][FPP_SLOT_SIZE], char* line);
// Starts ./qelEnc.slave with the vector; the child's pid, or -1 when fork
// failed. The child starts with an empty signal mask and default signal
// actions and inherits no descriptor but 0, 1 and 2.
pid_t start_engine(char* const argv[]);

// SIGCHLD: reaps the encoder without blocking; SIGUSR1 (from the encoder
// only; others are ignored): an input change, not counted as a failure.
// Only the main thread takes these signals.
void signalHandler(int sig);
// Blocks SIGCHLD and SIGUSR1 in the calling thread and so in every thread
// it creates afterwards (the main thread, before any other thread exists).
int lifecycle_block_signals(void);
// Installs the handler (and blocks the two signals): the main loop's waits
// are the only places where they are taken.
int lifecycle_signals_init(void);
// Reaps the encoder when it has ended (the handler's work, also run on
// every pass of the main loop).
void lifecycle_reap(void);

// SIGTERM to every process whose command line begins with prefix and that
// this supervisor started (its child, or a process carrying the marker the
// supervisor puts in the environment of everything it starts). The number
// signalled, or -1 for a null prefix.
int killname(const char* prefix);
// Puts this process's marker into its environment (start-up, before any
// child is started).
void lifecycle_mark_environment(void);

// The main loop's state; the flags and the mutex are shared with the
// control threads through DialogArgs.
struct MainLoop {
  int listen_fd = -1;
  SlaveArgv args;
  std::atomic<int> connect_flg{1};
  std::atomic<int> dynamic_flg{0};
  int save_status = 0;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::int64_t last_connect_ms = 0;
};

// What the restart machine does to the outside world; tests replace it.
struct EngineOps {
  pid_t (*start)(char* const argv[]);
  int (*kill)(pid_t pid, int sig);
  // Waits ms milliseconds with SIGCHLD and SIGUSR1 deliverable.
  void (*pause_ms)(int ms);
  // Blocking reap after SIGKILL.
  void (*reap_blocking)(pid_t pid);
  std::int64_t (*now_ms)(void);
};
extern EngineOps g_engine_ops;
// Seconds a stopped encoder may take before it gets SIGKILL (environment
// QEL_SLAVE_STOP_TIMEOUT, default 10).
int lifecycle_stop_timeout_s(void);

// Steps 1 and 2 of a pass: a pending restart once no connection came for a
// whole accept period, and the restart of an encoder that ended by itself.
void lifecycle_restart_pass(MainLoop* ml);
// Step 3: waits up to 2 s for a connection and serves it in a detached
// thread of its own.
void lifecycle_accept_pass(MainLoop* ml);
// Starts the encoder with the vector of ml and stores its pid (the first
// start; the main loop's restarts do the same).
void lifecycle_start(MainLoop* ml);
// Passes for ever.
void lifecycle_run(MainLoop* ml);
