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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

class NginxRtmp {
 public:
  // With a record folder, every published stream is also recorded there
  // (<folder>/<stream key>.flv).
  explicit NginxRtmp(const std::string& record = "") : record_(record) {
    char t[] = "/tmp/qel-nginx-XXXXXX";
    if (mkdtemp(t)) dir_ = t;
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

  // Starts nginx on a free port and waits (up to 10 s per try) until it
  // serves there: its pid file, which it writes once it holds its listening
  // socket, names it, and the port accepts. Another server may take the
  // port between its choice and nginx's bind (a connection would then reach
  // that server); this nginx then ends, and the next try takes another port.
  bool start() {
    for (int attempt = 0; attempt < 5; attempt++) {
      port_ = free_port();
      write_config();
      std::remove((dir_ + "/nginx.pid").c_str());
      pid_ = fork();
      if (pid_ == 0) {
        execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-e",
               (dir_ + "/error.log").c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid_ < 0) return false;
      for (int i = 0; i < 1000; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (serving()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        stop();
        return false;
      }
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
  void write_config() const {
    std::ofstream c(dir_ + "/nginx.conf");
    c << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
      << "daemon off; master_process off; pid " << dir_ << "/nginx.pid;\n"
      << "error_log " << dir_ << "/error.log info;\n"
      << "events { worker_connections 64; }\n"
      << "rtmp { server { listen 127.0.0.1:" << port_ << "; application live { live on; "
      << (record_.empty() ? "" : "record all; record_path " + record_ + "; ") << "} } }\n";
  }
  bool serving() const {
    std::ifstream f(dir_ + "/nginx.pid");
    long pid = 0;
    if (!(f >> pid) || pid != pid_) return false;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port_);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  std::string record_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};
