// nginx (Debian's /usr/sbin/nginx) serving a benchmark's repository folder on
// a loopback port, with a configuration of its own under the repository.
// POSIX only; one object per server, used by one thread.
#ifndef TRELVAN_BENCH_LOOPBACK_NGINX_H_
#define TRELVAN_BENCH_LOOPBACK_NGINX_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_nginx {

// True when something accepts a connection on 127.0.0.1:`port`.
inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

class Nginx {
 public:
  Nginx() = default;
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Serves `dir`/repo on 127.0.0.1:`port`, keeping its files in `dir`/nginx.
  // With `timedLog`, each request's end ($msec), duration, status and path
  // go to accessLog(); else nothing is logged. False when nginx does not
  // answer on the port within 5 s, or ends first (another server on the
  // port would answer too: ours must be alive); nothing runs then.
  bool Start(const std::string& dir, int port, bool timedLog) {
    const std::string prefix = dir + "/nginx";
    std::error_code ec;
    std::filesystem::create_directories(prefix + "/logs", ec);
    std::filesystem::create_directories(prefix + "/tmp", ec);
    accessLog_ = prefix + "/logs/access.log";
    const std::string temp = prefix + "/tmp;\n";
    const std::string conf =
        "worker_processes 1;\n"
        "error_log " +
        prefix +
        "/logs/error.log;\n"
        "pid " +
        prefix +
        "/nginx.pid;\n"
        "events { worker_connections 256; }\n"
        "http {\n" +
        (timedLog ? "  log_format timed '$msec $request_time $status $request_uri';\n"
                    "  access_log " +
                        accessLog_ + " timed;\n"
                  : std::string("  access_log off;\n")) +
        "  sendfile on;\n"
        "  keepalive_requests 1000000;\n"
        "  client_body_temp_path " +
        temp + "  proxy_temp_path " + temp + "  fastcgi_temp_path " + temp + "  uwsgi_temp_path " +
        temp + "  scgi_temp_path " + temp +
        "  default_type application/octet-stream;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(port) +
        ";\n"
        "    root " +
        dir +
        "/repo;\n"
        "  }\n"
        "}\n";
    const std::string confPath = prefix + "/nginx.conf";
    {
      std::ofstream out(confPath, std::ios::binary | std::ios::trunc);
      out << conf;
      if (!out.flush()) return false;
    }
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-g",
            "daemon off;", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (CanConnect(port)) return true;
      usleep(10000);
    }
    Stop();
    return false;
  }

  // Ends the server, if it runs, and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The access log of a timed server.
  const std::string& accessLog() const { return accessLog_; }

 private:
  pid_t pid_ = -1;
  std::string accessLog_;
};

}  // namespace bench_nginx

#endif  // TRELVAN_BENCH_LOOPBACK_NGINX_H_
