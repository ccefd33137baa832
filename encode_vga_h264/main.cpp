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
#include "encode_vga_h264/debug_dump.h"
#include "encode_vga_h264/dmai/videostd.h"
#include "encode_vga_h264/input_detect.h"
#include "encode_vga_h264/params.h"
#include "encode_vga_h264/slave.h"
#include "encode_vga_h264/supervise.h"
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

  Rendezvous_Handle hRendezvousStd = nullptr, hRendezvousInit = nullptr, hRendezvousCleanup = nullptr;
  Pause_Handle hPause = nullptr;
  Fifo_Handle hCapToVid = nullptr, hVidToCap = nullptr, hVidToWri = nullptr, hWriToVid = nullptr;
  Qel_Mmnp_Object* hQmn = nullptr;
  pthread_attr_t attr;
  bool attrInit = false;
  ThreadSlot tDynamic{{}, false, "dynamic"}, tCapture{{}, false, "capture"}, tVideo{{}, false, "video"},
      tWriter{{}, false, "writer"}, tAudio{{}, false, "audio"};
  int numThreads = 0, started = 1;  // main is a party of every meeting point
  int maxPrio = sched_get_priority_max(SCHED_FIFO);
  Qel_Mmnp_Params params;

  hPause = Pause_create(&Pause_Attrs_DEFAULT);
  if (!hPause) {
    QEL_ERR("Failed to create Pause object\n");
    goto cleanup_fail;
  }

  if (boardType == BOARD_DVI) gArgs.audioEnable = 0;
  numThreads = 1 + (gArgs.videoFile ? 4 : 1) + (gArgs.audioEnable ? 1 : 0);
  printf("numThreads = %d\n", numThreads);
  hRendezvousStd = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
  hRendezvousInit = Rendezvous_create(numThreads, &Rendezvous_Attrs_DEFAULT);
  hRendezvousCleanup = Rendezvous_create(numThreads, &Rendezvous_Attrs_DEFAULT);
  if (!hRendezvousStd || !hRendezvousInit || !hRendezvousCleanup) {
    QEL_ERR("Failed to create Rendezvous objects\n");
    goto cleanup_fail;
  }

  if (pthread_attr_init(&attr)) {
    QEL_ERR("Failed to initialize thread attrs\n");
    goto cleanup_fail;
  }
  attrInit = true;
  if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED)) {
    QEL_ERR("Failed to set schedule inheritance attribute\n");
    goto cleanup_fail;
  }
  if (pthread_attr_setschedpolicy(&attr, SCHED_FIFO)) {
    QEL_ERR("Failed to set FIFO scheduling policy\n");
    goto cleanup_fail;
  }

  // Register service.
  dynamicEnv.hRendezvousInit = hRendezvousInit;
  dynamicEnv.hRendezvousCleanup = hRendezvousCleanup;
  dynamicEnv.boardType = boardType;
  if (set_prio(&attr, maxPrio - 3)) goto cleanup_fail;
  if (qel_thread_create(&tDynamic.id, &attr, dynamicThrFxn, &dynamicEnv)) {
    QEL_ERR("Failed to create dynamic thread\n");
    goto cleanup_fail;
  }
  tDynamic.started = true;
  started++;

  // Capture thread and its queues.
  hCapToVid = Fifo_create(&Fifo_Attrs_DEFAULT);
  hVidToCap = Fifo_create(&Fifo_Attrs_DEFAULT);
  if (!hCapToVid || !hVidToCap) {
    QEL_ERR("Failed to open capture fifos\n");
    goto cleanup_fail;
  }
  captureEnv.hRendezvousInit = hRendezvousInit;
  captureEnv.hRendezvousStd = hRendezvousStd;
  captureEnv.hRendezvousCleanup = hRendezvousCleanup;
  captureEnv.hPauseProcess = hPause;
  captureEnv.hOutFifo = hCapToVid;
  captureEnv.hInFifo = hVidToCap;
  captureEnv.videoStd = gArgs.videoStd;
  captureEnv.imageWidth = gArgs.imageWidth;
  captureEnv.imageHeight = gArgs.imageHeight;
  captureEnv.imageWidth2 = 0;
  captureEnv.imageHeight2 = 0;
  captureEnv.videoInput = gArgs.videoInput;
  captureEnv.videoEnable = gArgs.videoEnable;
  captureEnv.videoFrameRate = gArgs.videoFrameRate;
  captureEnv.lum = gArgs.lum;
  captureEnv.videoStdString = gArgs.videoStdString;
  captureEnv.bluescreen_mode = gArgs.bluescreenMode;
  captureEnv.boardType = boardType;
  if (set_prio(&attr, maxPrio)) goto cleanup_fail;
  if (qel_thread_create(&tCapture.id, &attr, captureThrFxn, &captureEnv)) {
    QEL_ERR("Failed to create capture thread\n");
    goto cleanup_fail;
  }
  tCapture.started = true;
  started++;

  // From here on captureEnv holds the fixed standard and the capture size.
  Rendezvous_meet(hRendezvousStd);
  if (gblGetQuit()) goto cleanup;

  slave_fill_mmnp_params(&gArgs, &params);
  hQmn = qel_mmnp_create(&params);
  if (!hQmn) {
    QEL_ERR("Failed to create qel mmnp handler");
    goto cleanup_fail;
  }
  qel_mmnp_start(hQmn);
  slave_dump_start(hQmn);

  hVidToWri = Fifo_create(&Fifo_Attrs_DEFAULT);
  hWriToVid = Fifo_create(&Fifo_Attrs_DEFAULT);
  if (!hVidToWri || !hWriToVid) {
    QEL_ERR("Failed to open write fifos\n");
    goto cleanup_fail;
  }
  videoEnv.hRendezvousInit = hRendezvousInit;
  videoEnv.hRendezvousCleanup = hRendezvousCleanup;
  videoEnv.hPauseProcess = hPause;
  videoEnv.hWriterOutFifo = hVidToWri;
  videoEnv.hWriterInFifo = hWriToVid;
  videoEnv.hCaptureOutFifo = hVidToCap;
  videoEnv.hCaptureInFifo = hCapToVid;
  videoEnv.videoEncoder = gArgs.videoEncoder ? gArgs.videoEncoder->codecName : "h264enc";
  videoEnv.engineName = "encode";
  videoEnv.params = nullptr;
  videoEnv.dynParams = nullptr;
  videoEnv.outBufSize = 0;
  videoEnv.videoBitRate = gArgs.videoBitRate;
  videoEnv.videoCbr = gArgs.videoCbr;
  videoEnv.videoFrameRate = gArgs.videoFrameRate;
  videoEnv.intraFrameInterval = gArgs.intraFrameInterval;
  videoEnv.imageWidth = captureEnv.imageWidth;
  videoEnv.imageHeight = captureEnv.imageHeight;
  videoEnv.videoEnable = gArgs.videoEnable;
  videoEnv.hQmn = hQmn;
  videoEnv.boardType = boardType;
  if (set_prio(&attr, maxPrio - 1)) goto cleanup_fail;
  if (qel_thread_create(&tVideo.id, &attr, videoThrFxn, &videoEnv)) {
    QEL_ERR("Failed to create video thread\n");
    goto cleanup_fail;
  }
  tVideo.started = true;
  started++;

  // The writer sizes its buffers from the encoder's output size: wait for
  // the video thread to publish it.
  if (videoEnv.outBufSize <= 0) {
    printf("waiting for the video encoder's output buffer size\n");
    if (wait_out_buf_size(10000) <= 0) {
      videoEnv.outBufSize = captureEnv.imageWidth * captureEnv.imageHeight;
      printf("output buffer size not set, using default %d\n", videoEnv.outBufSize.load());
    }
  }

  writerEnv.hRendezvousInit = hRendezvousInit;
  writerEnv.hRendezvousCleanup = hRendezvousCleanup;
  writerEnv.hPauseProcess = hPause;
  writerEnv.hOutFifo = hWriToVid;
  writerEnv.hInFifo = hVidToWri;
  writerEnv.videoEnable = gArgs.videoEnable;
  writerEnv.outBufSize = videoEnv.outBufSize;
  writerEnv.imageWidth = videoEnv.imageWidth;
  writerEnv.imageHeight = videoEnv.imageHeight;
  writerEnv.hQmn = hQmn;
  writerEnv.videoFrameRate = gArgs.videoFrameRate;
  writerEnv.channelPut = 0;
  if (set_prio(&attr, maxPrio - 1)) goto cleanup_fail;
  if (qel_thread_create(&tWriter.id, &attr, writerThrFxn, &writerEnv)) {
    QEL_ERR("Failed to create writer thread\n");
    goto cleanup_fail;
  }
  tWriter.started = true;
  started++;

  if (gArgs.audioEnable) {
    audioEnv.hRendezvousInit = hRendezvousInit;
    audioEnv.hRendezvousCleanup = hRendezvousCleanup;
    audioEnv.hPauseProcess = hPause;
    audioEnv.audioFromVideo = slave_audio_from_video(boardType, gArgs.videoStdString);
    audioEnv.soundInput = gArgs.soundInput;
    audioEnv.audioEncoder = gArgs.audioEncoder ? gArgs.audioEncoder->codecName : "aacenc";
    audioEnv.engineName = "encode";
    audioEnv.params = nullptr;
    audioEnv.dynParams = nullptr;
    audioEnv.audioBitRate = gArgs.audioBitRate;
    audioEnv.sampleRate = gArgs.audioSampleRate;
    audioEnv.volume = gArgs.volume;
    audioEnv.hQmn = hQmn;
    audioEnv.boardType = boardType;
    audioEnv.channelPut = 0;
    if (set_prio(&attr, maxPrio - 1)) goto cleanup_fail;
    if (qel_thread_create(&tAudio.id, &attr, audioThrFxn, &audioEnv)) {
      QEL_ERR("Failed to create audio thread\n");
      goto cleanup_fail;
    }
    tAudio.started = true;
    started++;
  }

  Rendezvous_meet(hRendezvousInit);
  printf("main: all threads initialised, quit_flag = %d\n", gblGetQuit());
  fflush(stdout);

  {
    SlaveWatch watch;
    slave_watch_init(&watch, &gArgs, boardType);
    for (;;) {
      if (gblGetQuit()) break;
      // Sleep one second in small steps so that SIGINT is seen at once.
      for (int i = 0; i < 20 && !gblGetQuit(); i++) usleep(50000);
      if (gblGetQuit()) break;
      int r = slave_watch_tick(&watch, hQmn, params.network_type, captureEnv.videoStd, detect_inputstd);
      if (r == SLAVE_WATCH_RESTART) {
        printf("<main>Detect input changed!!!  so restart it .... \n");
        fflush(stdout);
        kill(getppid(), SIGUSR1);
        gblSetQuit();
        status = 255;
        break;
      }
    }
  }
  goto cleanup;

cleanup_fail:
  status = 1;
cleanup:
  printf("main: cleaning up\n");
  fflush(stdout);
  gblSetQuit();
  // Release every thread that may wait at a meeting point, then meet the
  // clean-up point with exactly the threads that were started.
  if (hRendezvousStd) Rendezvous_force(hRendezvousStd);
  if (hRendezvousInit) Rendezvous_force(hRendezvousInit);
  if (hPause) Pause_off(hPause);
  if (hRendezvousCleanup) {
    Rendezvous_setCount(hRendezvousCleanup, started);
    Rendezvous_meet(hRendezvousCleanup);
  }
  {
    // Threads blocked on a queue wake up on the flush and end.
    Fifo_Handle fifos[] = {hCapToVid, hVidToCap, hVidToWri, hWriToVid};
    for (Fifo_Handle f : fifos)
      if (f) Fifo_flush(f);
    ThreadSlot* order[] = {&tDynamic, &tWriter, &tAudio, &tVideo, &tCapture};
    for (ThreadSlot* t : order) {
      if (!t->started) continue;
      void* ret = nullptr;
      pthread_join(t->id, &ret);
      t->started = false;
      if (ret == THREAD_FAILURE) {
        printf("main: %s thread exited with EXIT_FAILURE\n", t->name);
        status = 1;
      }
    }
  }
  // No thread uses the queues any more.
  if (hVidToWri) Fifo_delete(hVidToWri);
  if (hWriToVid) Fifo_delete(hWriToVid);
  if (hCapToVid) Fifo_delete(hCapToVid);
  if (hVidToCap) Fifo_delete(hVidToCap);
  slave_dump_stop();
  if (hQmn) {
    qel_mmnp_stop(hQmn);
    qel_mmnp_close(hQmn);
  }
  if (attrInit) pthread_attr_destroy(&attr);
  if (hRendezvousCleanup) Rendezvous_delete(hRendezvousCleanup);
  if (hRendezvousInit) Rendezvous_delete(hRendezvousInit);
  if (hRendezvousStd) Rendezvous_delete(hRendezvousStd);
  if (hPause) Pause_delete(hPause);
  printf("main: exit status %d\n", status);
  fflush(stdout);
  sleep(1);
  exit(status);
}
