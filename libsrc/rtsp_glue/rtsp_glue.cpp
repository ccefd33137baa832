// The RTSP thread: makes the server and channel 0's session, runs the event
// loop until the stop flag is set, then takes everything down. Other threads
// reach the loop only through its event trigger (see RtspLoop).
#include "libsrc/rtsp_glue/rtsp_glue.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "libsrc/qmn_log.h"
#include "libsrc/qmn_monitor.h"
#include "libsrc/rtsp_glue/webcam_media.h"
#include "rtsp/live_media.h"

// Work handed to the event loop by other threads. A job posted after the loop
// has ended is refused; a caller waiting for a job then gets -1.
struct RtspLoop {
  struct Job {
    std::function<int()> fn;
    bool wait = false;
    bool done = false;
    int result = -1;
  };

  TaskScheduler* scheduler = nullptr;
  EventTriggerId trigger = 0;
  pthread_t thread{};
  RTSPServer* server = nullptr;
  UsageEnvironment* env = nullptr;
  std::vector<RtspEnv*> added;  // channels added to the running server

  std::mutex m;
  std::condition_variable cv;
  std::deque<Job*> jobs;
  bool alive = true;

  bool onLoopThread() const { return pthread_equal(pthread_self(), thread) != 0; }

  // Runs fn on the loop without waiting for it.
  bool post(std::function<int()> fn) {
    auto* job = new Job;
    job->fn = std::move(fn);
    std::lock_guard<std::mutex> l(m);
    if (!alive) {
      delete job;
      return false;
    }
    jobs.push_back(job);
    scheduler->triggerEvent(trigger, this);
    return true;
  }

  // Runs fn on the loop and gives its result (-1 when the loop has ended first).
  int run(std::function<int()> fn) {
    if (onLoopThread()) return fn();
    Job job;
    job.fn = std::move(fn);
    job.wait = true;
    std::unique_lock<std::mutex> l(m);
    if (!alive) return -1;
    jobs.push_back(&job);
    scheduler->triggerEvent(trigger, this);
    cv.wait(l, [&] { return job.done; });
    return job.result;
  }

  static void handle(void* self) {
    auto* loop = static_cast<RtspLoop*>(self);
    std::deque<Job*> todo;
    {
      std::lock_guard<std::mutex> l(loop->m);
      todo.swap(loop->jobs);
    }
    for (Job* job : todo) {
      const int r = job->fn();
      if (!job->wait) {
        delete job;
        continue;
      }
      std::lock_guard<std::mutex> l(loop->m);
      job->result = r;
      job->done = true;
      loop->cv.notify_all();
    }
  }

  // Refuses further jobs and releases every caller still waiting.
  void shutDown() {
    std::lock_guard<std::mutex> l(m);
    alive = false;
    for (Job* job : jobs) {
      if (job->wait) {
        job->result = -1;
        job->done = true;
      } else {
        delete job;
      }
    }
    jobs.clear();
    cv.notify_all();
  }
};

namespace {

// Running servers, found by the handle that option 13 copies from channel 0.
std::mutex g_loops_mutex;
std::vector<std::shared_ptr<RtspLoop>> g_loops;

std::shared_ptr<RtspLoop> find_loop(void* server) {
  std::lock_guard<std::mutex> l(g_loops_mutex);
  for (auto& p : g_loops)
    if (p->server == server) return p;
  return nullptr;
}

void forget_loop(RtspLoop* loop) {
  std::lock_guard<std::mutex> l(g_loops_mutex);
  for (auto it = g_loops.begin(); it != g_loops.end(); ++it) {
    if (it->get() == loop) {
      g_loops.erase(it);
      return;
    }
  }
}

void fill_args(common_args* a, const RtspEnv* e) {
  a->video_ring = e->video_ring;
  a->audio_ring = e->audio_ring;
  a->samplerate = e->samplerate;
  a->last_samplerate = e->samplerate ? qmn_live_load(e->samplerate) : 0;
  a->framerate = e->framerate;
  a->quit_flag = e->quit_flag;
  a->conn_counter = e->conn_counter;
  a->mutex = e->mutex;
}

// Makes the session with its subsessions (audio first, then video); the
// subsession handles go to sub_audio / sub_video.
ServerMediaSession* make_session(UsageEnvironment* env, const RtspEnv* e, common_args* args, const char* name,
                                 const char* description, RtspLoop* loop,
                                 WebcamOndemandAudioSubsession** sub_audio,
                                 WebcamOndemandMediaSubsession** sub_video) {
  *sub_audio = nullptr;
  *sub_video = nullptr;
  ServerMediaSession* sms = ServerMediaSession::createNew(*env, name, nullptr, description, False, nullptr);
  if (!sms) return nullptr;
  if (e->audio_enable) {
    printf("add audio subsession!! ");
    const int rate = e->samplerate ? qmn_live_load(e->samplerate) : 0;
    *sub_audio = WebcamOndemandAudioSubsession::createNew(*env, rate, e->channels, args);
    sms->addSubsession(*sub_audio);
  }
  if (e->video_enable) {
    printf("add video subsession!! ");
    *sub_video = WebcamOndemandMediaSubsession::createNew(*env, e->fps, args);
    (*sub_video)->fLoop = loop;
    sms->addSubsession(*sub_video);
  }
  return sms;
}

void store_handles(RtspEnv* e, RTSPServer* server, ServerMediaSession* sms, UsageEnvironment* env,
                   WebcamOndemandAudioSubsession* a, WebcamOndemandMediaSubsession* v) {
  e->rtsp_server = server;
  e->media_session = sms;
  e->usage_env = env;
  e->video_subsession = v;
  e->audio_subsession = a;
}

void copy_url(char* dst, const char* url) {
  const size_t n = strnlen(url, 255);
  memcpy(dst, url, n);
  dst[n] = '\0';
}

void free_common_args(void* extra) { delete static_cast<common_args*>(extra); }

// A stop has been asked for: every running loop takes a pass now and sees
// its stop flag, instead of waiting for the end of its pass.
void wake_loops() {
  std::lock_guard<std::mutex> l(g_loops_mutex);
  for (auto& p : g_loops) p->scheduler->triggerEvent(p->trigger, p.get());
}


// The longest pass of the event loop. Everything the loop waits for wakes it
// (sockets, due tasks, frames through the rings' wake-ups, jobs and stops
// through the trigger), so the pass only bounds how late a stop flag set
// some other way is seen; short passes would wake an idle loop for nothing.
constexpr unsigned kLongestPassUs = 100000;

}  // namespace

void qmn_rtsp_set_hooks(void) {
  qmn_rtsp_hooks.addmoreurl = _rtsp_addmoreurl;
  qmn_rtsp_hooks.changeFramerate = changeFramerate;
  qmn_rtsp_hooks.free_extra = free_common_args;
  qmn_rtsp_hooks.stopping = wake_loops;
}

uint16_t qmn_rtsp_port(uint16_t configured) { return configured < 554 ? static_cast<uint16_t>(QMN_RTSP_DEFAULT_PORT) : configured; }

const char* qmn_rtsp_stream_name(const char* configured, const char* fallback) {
  if (!configured) return fallback;
  const size_t n = strnlen(configured, 64);
  if (n < 3 || n > 63 || memchr(configured, '.', n)) return fallback;
  return configured;
}

int changeFramerate(void* video_subsession, int fps) {
  auto* sub = static_cast<WebcamOndemandMediaSubsession*>(video_subsession);
  if (!sub) return -1;
  RtspLoop* loop = sub->fLoop;
  if (!loop || loop->onLoopThread()) return sub->SetFramerate(fps);
  // The callers hold the object mutex; the loop never waits for it, so the
  // change is queued and applied on the loop's next pass.
  loop->post([sub, fps] { return sub->SetFramerate(fps); });
  return 0;
}

int changeStamplerate() { return -1; }

int _rtsp_geturl(void* server, void* session, char* dest) {
  if (!dest) return 3;
  if (!server || !session) return -1;
  char* url = static_cast<RTSPServer*>(server)->rtspURL(static_cast<ServerMediaSession*>(session));
  if (!url) return -1;
  copy_url(dest, url);  // at most the 255 characters of a channel's URL buffer
  delete[] url;
  return 0;
}

int _rtsp_addmoreurl(RtspEnv* envp) {
  if (!envp) {
    QMN_ERR("Invalid Params, envp[@%p]", static_cast<void*>(envp));
    return -1;
  }
  if ((envp->video_enable && !envp->video_ring) || (envp->audio_enable && !envp->audio_ring)) {
    QMN_ERR("Invalid Params, envp[@%p], pbuffer_video[@%p], pbuffer_audio[@%p]", static_cast<void*>(envp),
            static_cast<void*>(envp->video_ring), static_cast<void*>(envp->audio_ring));
    return -1;
  }
  if (!envp->usage_env || !envp->rtsp_server) {
    printf("%s()err: no _env or RTSPServer \n", __func__);
    return -1;
  }
  std::shared_ptr<RtspLoop> loop = find_loop(envp->rtsp_server);
  if (!loop) {
    printf("%s()err: no _env or RTSPServer \n", __func__);
    return -1;
  }
  // The caller holds the object mutex while it waits here, so the URL below
  // is written under it as option 9 expects.
  RtspLoop* lp = loop.get();
  return loop->run([envp, lp]() -> int {
    auto* args = new (std::nothrow) common_args{};
    if (!args) {
      printf("%s()err: malloc failed \n", "_rtsp_addmoreurl");
      return -1;
    }
    fill_args(args, envp);
    const char* name = qmn_rtsp_stream_name(envp->url, "webcam1");
    // A second session under a taken name would replace (and close) the
    // first one while its handles are still in use.
    if (lp->server->lookupServerMediaSession(name)) {
      delete args;
      return -1;
    }
    WebcamOndemandAudioSubsession* a;
    WebcamOndemandMediaSubsession* v;
    ServerMediaSession* sms = make_session(lp->env, envp, args, name, "Session from /channel", lp, &a, &v);
    if (!sms) {
      delete args;
      return -1;
    }
    lp->server->addServerMediaSession(sms);
    char* url = lp->server->rtspURL(sms);
    if (url && envp->url_out) copy_url(envp->url_out, url);
    delete[] url;
    envp->extra = args;
    envp->media_session = sms;
    envp->video_subsession = v;
    envp->audio_subsession = a;
    lp->added.push_back(envp);
    return 0;
  });
}

void* qmn_rtspThrFxn(void* arg) {
  auto* envp = static_cast<RtspEnv*>(arg);
  printf("%s:threadid=%ld\n", "qmn_rtspThrFxn", static_cast<long>(gettid()));
  if (!envp) {
    QMN_ERR("Invalid Params, envp[@%p], quit_flag_ptr[@%p], pbuffer_video[@%p], pbuffer_audio[@%p]", nullptr,
            nullptr, nullptr, nullptr);
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  }

  int result = -1;
  TaskScheduler* scheduler = nullptr;
  UsageEnvironment* env = nullptr;
  RTSPServer* server = nullptr;
  ServerMediaSession* sms = nullptr;
  std::shared_ptr<RtspLoop> loop;
  common_args args{};

  if (!envp->quit_flag || (envp->video_enable && !envp->video_ring) ||
      (envp->audio_enable && !envp->audio_ring)) {
    QMN_ERR("Invalid Params, envp[@%p], quit_flag_ptr[@%p], pbuffer_video[@%p], pbuffer_audio[@%p]",
            static_cast<void*>(envp), static_cast<void*>(envp->quit_flag), static_cast<void*>(envp->video_ring),
            static_cast<void*>(envp->audio_ring));
  } else {
    envp->port = qmn_rtsp_port(envp->port);
    scheduler = BasicTaskScheduler::createNew(kLongestPassUs);
    env = BasicUsageEnvironment::createNew(*scheduler);
    server = RTSPServer::createNew(*env, envp->port, nullptr, 65);
    if (!server) {
      fprintf(stderr, "ERR: create RTSPServer err\n");
      *env << "Failed to crate RTSP server " << env->getResultMsg() << "\n";
    } else {
      server->setMaxConnections(envp->maxConnNum);
      fill_args(&args, envp);
      loop = std::make_shared<RtspLoop>();
      loop->scheduler = scheduler;
      loop->thread = pthread_self();
      loop->server = server;
      loop->env = env;
      loop->trigger = scheduler->createEventTrigger(RtspLoop::handle);
      const char* name = qmn_rtsp_stream_name(envp->url, "webcam");
      WebcamOndemandAudioSubsession* a;
      WebcamOndemandMediaSubsession* v;
      sms = make_session(env, envp, &args, name, "Session from /videostream", loop.get(), &a, &v);
      if (sms) {
        server->addServerMediaSession(sms);
        char* url = server->rtspURL(sms);
        *env << "using url \"" << (url ? url : "") << "\"\n";
        pthread_mutex_lock(envp->mutex);
        if (url && envp->url_out) copy_url(envp->url_out, url);
        store_handles(envp, server, sms, env, a, v);
        pthread_mutex_unlock(envp->mutex);
        delete[] url;
        {
          std::lock_guard<std::mutex> l(g_loops_mutex);
          g_loops.push_back(loop);
        }
        printf("rtsp: before main loop! quit_flag = %d \n", envp->quit_flag->load());
        printf("rtsp: doEventloop! quit_flag = %d \n", envp->quit_flag->load());
        fflush(stdout);
        try {
          // The loop ends within one pass of the stop flag's first byte
          // becoming non-zero (at once after qel_mmnp_stop, which wakes it).
          scheduler->doEventLoop(reinterpret_cast<EventLoopWatchVariable*>(envp->quit_flag));
          result = 0;
        } catch (...) {
          QMN_CRIT("[rtsp]Get throw val=%d \n", 0);
          result = 0;
        }
      }
    }
  }

  // Exit steps.
  if (envp->quit_flag) envp->quit_flag->store(1);
  QMN_DEBUG("rtsp:Exit event loop... ");
  if (loop) {
    // No job runs from here on, and a caller still waiting is released before
    // the handles are cleared under the object mutex that caller holds.
    loop->shutDown();
    forget_loop(loop.get());
    pthread_mutex_lock(envp->mutex);
    store_handles(envp, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (RtspEnv* e : loop->added) store_handles(e, nullptr, nullptr, nullptr, nullptr, nullptr);
    pthread_mutex_unlock(envp->mutex);
    scheduler->deleteEventTrigger(loop->trigger);
  }
  if (server) {
    if (sms) {
      QMN_DEBUG("sms refrence count =%d \n", static_cast<int>(sms->referenceCount()));
      server->deleteServerMediaSession(sms);
      QMN_DEBUG("after delete sms");
    }
    Medium::close(server);  // closes the added channels' sessions too
    QMN_DEBUG("after close rtspServer");
  }
  if (env) {
    const int reclaimed = env->reclaim();
    QMN_DEBUG("rtsp: after _env->reclaimval = %d \n", reclaimed);
  }
  if (scheduler) {
    delete scheduler;
    QMN_DEBUG("Delete scheduler");
  }
  QMN_DEBUG(" rtsp Thread[%d] exit \n", static_cast<int>(gettid()));
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
