// qelEnc.slave: turns one set of encoder parameters into a running capture,
// encode and publish pipeline, watches the input while an auto-detect
// standard runs, and shuts everything down in a fixed order.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "common/board_type.h"
#include "common/err_line.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/input_detect.h"
#include "encode_vga_h264/params.h"
#include "encode_vga_h264/slave.h"
#include "encode_vga_h264/supervise.h"
#include "libsrc/frame_dump.h"
#include "libsrc/qel_mmnp.h"
#include "platform/ce/ce_runtime.h"
#include "platform/dmai/dmai.h"
#include "platform/sys/rt_sched.h"

#define SLAVE_VERSION "2.508"

namespace {

encoderArgs gArgs;
CaptureEnv captureEnv;
VideoEnv videoEnv;
WriterEnv writerEnv;
AudioEnv audioEnv;
DynamicEnv dynamicEnv;

void signalHandler(int sig) {
  (void)sig;
  // A second SIGINT ends the process at once.
  signal(SIGINT, SIG_DFL);
  gblSetQuit();
}

// Waits until the video thread has published its output buffer size, or the
// deadline passes, or the quit flag is set.
int wait_out_buf_size(int timeout_ms) {
  int64_t end = qel_mono_ms() + timeout_ms;
  while (videoEnv.outBufSize <= 0 && !gblGetQuit() && qel_mono_ms() < end) usleep(10000);
  return videoEnv.outBufSize;
}

struct ThreadSlot {
  pthread_t id;
  bool started = false;
  const char* name;
};

int set_prio(pthread_attr_t* attr, int prio) {
  sched_param sp;
  memset(&sp, 0, sizeof sp);
  sp.sched_priority = prio;
  if (pthread_attr_setschedparam(attr, &sp)) {
    QEL_ERR("Failed to set scheduler parameters\n");
    return -1;
  }
  return 0;
}

// What the threads share: the meeting points, the pause gate, the queues
// between capture, video and writer, and the publishing object.
struct Shared {
  Rendezvous_Handle std = nullptr, init = nullptr, cleanup = nullptr;
  Pause_Handle pause = nullptr;
  Fifo_Handle capToVid = nullptr, vidToCap = nullptr, vidToWri = nullptr, wriToVid = nullptr;
  Qel_Mmnp_Object* qmn = nullptr;
};

// The record of each thread, from the parameters and the shared objects.
void fill_dynamic_env(DynamicEnv* e, const Shared& s, int boardType) {
  e->hRendezvousInit = s.init;
  e->hRendezvousCleanup = s.cleanup;
  e->boardType = boardType;
}

void fill_capture_env(CaptureEnv* e, const Shared& s, const encoderArgs& a, int boardType) {
  e->hRendezvousInit = s.init;
  e->hRendezvousStd = s.std;
  e->hRendezvousCleanup = s.cleanup;
  e->hPauseProcess = s.pause;
  e->hOutFifo = s.capToVid;
  e->hInFifo = s.vidToCap;
  e->videoStd = a.videoStd;
  e->imageWidth = a.imageWidth;
  e->imageHeight = a.imageHeight;
  e->imageWidth2 = 0;
  e->imageHeight2 = 0;
  e->videoInput = a.videoInput;
  e->videoEnable = a.videoEnable;
  e->videoFrameRate = a.videoFrameRate;
  e->lum = a.lum;
  e->videoStdString = a.videoStdString;
  e->bluescreen_mode = a.bluescreenMode;
  e->boardType = boardType;
}

// The picture size comes from the capture thread's record, once it has met
// the standard point.
void fill_video_env(VideoEnv* e, const Shared& s, const encoderArgs& a, const CaptureEnv& cap, int boardType) {
  e->hRendezvousInit = s.init;
  e->hRendezvousCleanup = s.cleanup;
  e->hPauseProcess = s.pause;
  e->hWriterOutFifo = s.vidToWri;
  e->hWriterInFifo = s.wriToVid;
  e->hCaptureOutFifo = s.vidToCap;
  e->hCaptureInFifo = s.capToVid;
  e->videoEncoder = a.videoEncoder ? a.videoEncoder->codecName : "h264enc";
  e->engineName = "encode";
  e->params = nullptr;
  e->dynParams = nullptr;
  e->outBufSize = 0;
  e->videoBitRate = a.videoBitRate;
  e->videoCbr = a.videoCbr;
  e->videoFrameRate = a.videoFrameRate;
  e->intraFrameInterval = a.intraFrameInterval;
  e->imageWidth = cap.imageWidth;
  e->imageHeight = cap.imageHeight;
  e->videoEnable = a.videoEnable;
  e->hQmn = s.qmn;
  e->boardType = boardType;
}

// The buffer size comes from the video thread's record, once published.
void fill_writer_env(WriterEnv* e, const Shared& s, const encoderArgs& a, const VideoEnv& video) {
  e->hRendezvousInit = s.init;
  e->hRendezvousCleanup = s.cleanup;
  e->hPauseProcess = s.pause;
  e->hOutFifo = s.wriToVid;
  e->hInFifo = s.vidToWri;
  e->videoEnable = a.videoEnable;
  e->outBufSize = video.outBufSize;
  e->imageWidth = video.imageWidth;
  e->imageHeight = video.imageHeight;
  e->hQmn = s.qmn;
  e->videoFrameRate = a.videoFrameRate;
  e->channelPut = 0;
}

void fill_audio_env(AudioEnv* e, const Shared& s, const encoderArgs& a, int boardType) {
  e->hRendezvousInit = s.init;
  e->hRendezvousCleanup = s.cleanup;
  e->hPauseProcess = s.pause;
  e->audioFromVideo = slave_audio_from_video(boardType, a.videoStdString);
  e->soundInput = a.soundInput;
  e->audioEncoder = a.audioEncoder ? a.audioEncoder->codecName : "aacenc";
  e->engineName = "encode";
  e->params = nullptr;
  e->dynParams = nullptr;
  e->audioBitRate = a.audioBitRate;
  e->sampleRate = a.audioSampleRate;
  e->volume = a.volume;
  e->hQmn = s.qmn;
  e->boardType = boardType;
  e->channelPut = 0;
}

// Starts one thread at the given priority; *started counts the parties of
// the clean-up point. 0, or -1 with the error line.
int start_thread(ThreadSlot* t, pthread_attr_t* attr, int prio, void* (*fn)(void*), void* env, int* started) {
  if (set_prio(attr, prio)) return -1;
  if (qel_thread_create(&t->id, attr, fn, env)) {
    QEL_ERR("Failed to create %s thread\n", t->name);
    return -1;
  }
  t->started = true;
  ++*started;
  return 0;
}

// Real-time FIFO scheduling with explicit priorities. 0, or -1 with the line.
int init_thread_attrs(pthread_attr_t* attr, bool* made) {
  if (pthread_attr_init(attr)) {
    QEL_ERR("Failed to initialize thread attrs\n");
    return -1;
  }
  *made = true;
  if (pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED)) {
    QEL_ERR("Failed to set schedule inheritance attribute\n");
    return -1;
  }
  if (pthread_attr_setschedpolicy(attr, SCHED_FIFO)) {
    QEL_ERR("Failed to set FIFO scheduling policy\n");
    return -1;
  }
  return 0;
}

// Watches the input once a second until the quit flag is set; 255 when an
// input change asks for a restart (the parent is told), else 0.
int watch_input(const Qel_Mmnp_Params& params, Qel_Mmnp_Object* qmn, int boardType) {
  SlaveWatch watch;
  slave_watch_init(&watch, &gArgs, boardType);
  for (;;) {
    if (gblGetQuit()) return 0;
    // Sleep one second in small steps so that SIGINT is seen at once.
    for (int i = 0; i < 20 && !gblGetQuit(); i++) usleep(50000);
    if (gblGetQuit()) return 0;
    int r = slave_watch_tick(&watch, qmn, params.network_type, captureEnv.videoStd, detect_inputstd);
    if (r == SLAVE_WATCH_RESTART) {
      printf("<main>Detect input changed!!!  so restart it .... \n");
      fflush(stdout);
      kill(getppid(), SIGUSR1);
      gblSetQuit();
      return 255;
    }
  }
}

// The shutdown order: every waiting thread released, the clean-up point met
// by exactly the threads started, the queues flushed, the threads joined
// (1 when one of them failed), then everything deleted.
int shut_down(Shared* s, ThreadSlot* const* order, size_t n, int started, pthread_attr_t* attr, bool attrMade) {
  int status = 0;
  gblSetQuit();
  if (s->std) Rendezvous_force(s->std);
  if (s->init) Rendezvous_force(s->init);
  if (s->pause) Pause_off(s->pause);
  if (s->cleanup) {
    Rendezvous_setCount(s->cleanup, started);
    Rendezvous_meet(s->cleanup);
  }
  // Threads blocked on a queue wake up on the flush and end.
  Fifo_Handle fifos[] = {s->capToVid, s->vidToCap, s->vidToWri, s->wriToVid};
  for (Fifo_Handle f : fifos)
    if (f) Fifo_flush(f);
  for (size_t i = 0; i < n; i++) {
    ThreadSlot* t = order[i];
    if (!t->started) continue;
    void* ret = nullptr;
    pthread_join(t->id, &ret);
    t->started = false;
    if (ret == THREAD_FAILURE) {
      printf("main: %s thread exited with EXIT_FAILURE\n", t->name);
      status = 1;
    }
  }
  // No thread uses the queues any more.
  for (Fifo_Handle f : {s->vidToWri, s->wriToVid, s->capToVid, s->vidToCap})
    if (f) Fifo_delete(f);
  qel_mmnp_dump_stop();
  if (s->qmn) {
    qel_mmnp_stop(s->qmn);
    qel_mmnp_close(s->qmn);
  }
  if (attrMade) pthread_attr_destroy(attr);
  if (s->cleanup) Rendezvous_delete(s->cleanup);
  if (s->init) Rendezvous_delete(s->init);
  if (s->std) Rendezvous_delete(s->std);
  if (s->pause) Pause_delete(s->pause);
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  int status = 0;
  int boardType = get_boardtype();
  printf("qelEnc.slave version %s, built %s %s, board type %d\n", SLAVE_VERSION, __DATE__, __TIME__, boardType);
  fflush(stdout);

  // Parameter source: the command line only when the old file exists and
  // the current one does not.
  bool oldReadable = access(qel_path(QEL_CFG_SYSTEM).c_str(), R_OK) == 0;
  bool newReadable = access(qel_path(QEL_CFG_SYSTEM2).c_str(), R_OK) == 0;
  if (oldReadable && !newReadable) parseArgs(argc, argv, &gArgs, boardType);
  else load_params2(&gArgs, QEL_CFG_SYSTEM2, boardType);

  qel_set_nice(-20);
  CERuntime_init();
  signal(SIGINT, signalHandler);
  Dmai_init();

  Shared sh;
  pthread_attr_t attr;
  bool attrMade = false;
  ThreadSlot tDynamic{{}, false, "dynamic"}, tCapture{{}, false, "capture"}, tVideo{{}, false, "video"},
      tWriter{{}, false, "writer"}, tAudio{{}, false, "audio"};
  ThreadSlot* const joinOrder[] = {&tDynamic, &tWriter, &tAudio, &tVideo, &tCapture};
  int numThreads = 0, started = 1;  // main is a party of every meeting point
  int maxPrio = sched_get_priority_max(SCHED_FIFO);
  Qel_Mmnp_Params params;

  sh.pause = Pause_create(&Pause_Attrs_DEFAULT);
  if (!sh.pause) {
    QEL_ERR("Failed to create Pause object\n");
    goto cleanup_fail;
  }

  if (boardType == BOARD_DVI) gArgs.audioEnable = 0;
  numThreads = 1 + (gArgs.videoFile ? 4 : 1) + (gArgs.audioEnable ? 1 : 0);
  printf("numThreads = %d\n", numThreads);
  sh.std = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
  sh.init = Rendezvous_create(numThreads, &Rendezvous_Attrs_DEFAULT);
  sh.cleanup = Rendezvous_create(numThreads, &Rendezvous_Attrs_DEFAULT);
  if (!sh.std || !sh.init || !sh.cleanup) {
    QEL_ERR("Failed to create Rendezvous objects\n");
    goto cleanup_fail;
  }
  if (init_thread_attrs(&attr, &attrMade)) goto cleanup_fail;

  // Register service.
  fill_dynamic_env(&dynamicEnv, sh, boardType);
  if (start_thread(&tDynamic, &attr, maxPrio - 3, dynamicThrFxn, &dynamicEnv, &started)) goto cleanup_fail;

  // Capture thread and its queues.
  sh.capToVid = Fifo_create(&Fifo_Attrs_DEFAULT);
  sh.vidToCap = Fifo_create(&Fifo_Attrs_DEFAULT);
  if (!sh.capToVid || !sh.vidToCap) {
    QEL_ERR("Failed to open capture fifos\n");
    goto cleanup_fail;
  }
  fill_capture_env(&captureEnv, sh, gArgs, boardType);
  if (start_thread(&tCapture, &attr, maxPrio, captureThrFxn, &captureEnv, &started)) goto cleanup_fail;

  // From here on captureEnv holds the fixed standard and the capture size.
  Rendezvous_meet(sh.std);
  if (gblGetQuit()) goto cleanup;

  slave_fill_mmnp_params(&gArgs, &params);
  sh.qmn = qel_mmnp_create(&params);
  if (!sh.qmn) {
    QEL_ERR("Failed to create qel mmnp handler");
    goto cleanup_fail;
  }
  qel_mmnp_start(sh.qmn);
  // Test aid: QEL_DEBUG_DUMP=PATH writes the published video to a file.
  qel_mmnp_dump_start(sh.qmn, getenv("QEL_DEBUG_DUMP"));

  sh.vidToWri = Fifo_create(&Fifo_Attrs_DEFAULT);
  sh.wriToVid = Fifo_create(&Fifo_Attrs_DEFAULT);
  if (!sh.vidToWri || !sh.wriToVid) {
    QEL_ERR("Failed to open write fifos\n");
    goto cleanup_fail;
  }
  fill_video_env(&videoEnv, sh, gArgs, captureEnv, boardType);
  if (start_thread(&tVideo, &attr, maxPrio - 1, videoThrFxn, &videoEnv, &started)) goto cleanup_fail;

  // The writer sizes its buffers from the encoder's output size: wait for
  // the video thread to publish it.
  if (videoEnv.outBufSize <= 0) {
    printf("waiting for the video encoder's output buffer size\n");
    if (wait_out_buf_size(10000) <= 0) {
      videoEnv.outBufSize = captureEnv.imageWidth * captureEnv.imageHeight;
      printf("output buffer size not set, using default %d\n", videoEnv.outBufSize.load());
    }
  }
  fill_writer_env(&writerEnv, sh, gArgs, videoEnv);
  if (start_thread(&tWriter, &attr, maxPrio - 1, writerThrFxn, &writerEnv, &started)) goto cleanup_fail;

  if (gArgs.audioEnable) {
    fill_audio_env(&audioEnv, sh, gArgs, boardType);
    if (start_thread(&tAudio, &attr, maxPrio - 1, audioThrFxn, &audioEnv, &started)) goto cleanup_fail;
  }

  Rendezvous_meet(sh.init);
  printf("main: all threads initialised, quit_flag = %d\n", gblGetQuit());
  fflush(stdout);
  status = watch_input(params, sh.qmn, boardType);
  goto cleanup;

cleanup_fail:
  status = 1;
cleanup:
  printf("main: cleaning up\n");
  fflush(stdout);
  if (shut_down(&sh, joinOrder, sizeof joinOrder / sizeof joinOrder[0], started, &attr, attrMade) != 0) status = 1;
  printf("main: exit status %d\n", status);
  fflush(stdout);
  sleep(1);
  exit(status);
}
