// A real nginx with its RTMP module on a free loopback port, with its own
// configuration in a temporary folder, for the RTMP publisher's tests and
// benchmark. Header-only.
#pragma once
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

class NginxRtmp {
 public:
  // With a record folder, every published stream is also recorded there
  // (<folder>/<stream key>.flv).
  explicit NginxRtmp(const std::string& record = "") {
    char t[] = "/tmp/qel-nginx-XXXXXX";
    if (mkdtemp(t)) dir_ = t;
    port_ = free_port();
    std::ofstream c(dir_ + "/nginx.conf");
    c << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
      << "daemon off; master_process off; pid " << dir_ << "/nginx.pid;\n"
      << "error_log " << dir_ << "/error.log info;\n"
      << "events { worker_connections 64; }\n"
      << "rtmp { server { listen 127.0.0.1:" << port_ << "; application live { live on; "
      << (record.empty() ? "" : "record all; record_path " + record + "; ") << "} } }\n";
  }
  ~NginxRtmp() {
    stop();
    if (!dir_.empty()) {
      const std::string cmd = "rm -rf " + dir_;
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  // Starts nginx and waits (up to 10 s) until it accepts connections.
  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-e",
             (dir_ + "/error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(port_);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A stopped server keeps its connections but reads nothing.
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }
  // A loopback TCP port that nothing listens on at the moment.
  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
  }
  std::string url(const char* key) const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};
