// A real web server for the client agents: nginx started unprivileged in
// the foreground on two loopback ports (HTTP and HTTPS) with its own
// configuration, pid, logs and temp paths in a temporary folder.
#pragma once
#include <csignal>
#include <memory>
#include <string>

#include "tests/http/http_fixture.h"

namespace fsrv::test {

class NginxPeer {
 public:
  // `locations` is the text of nginx location blocks; `tls` the folder that
  // holds server.pem and server-open.key.
  NginxPeer(const std::string& dir, const std::string& locations, const std::string& tls)
      : http_(FreePort()), https_(FreePort()) {
    const std::string echo = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
    std::string conf;
    if (fs::exists(echo)) conf += "load_module " + echo + ";\n";
    conf += "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "nginx.pid;\nerror_log " + dir +
            "error.log;\nevents { worker_connections 512; }\nhttp {\n access_log off;\n client_body_temp_path " + dir +
            "body;\n proxy_temp_path " + dir + "proxy;\n fastcgi_temp_path " + dir + "fastcgi;\n uwsgi_temp_path " +
            dir + "uwsgi;\n scgi_temp_path " + dir + "scgi;\n default_type text/xml;\n keepalive_requests 100000;\n"
            " server {\n  listen 127.0.0.1:" + std::to_string(http_) + ";\n  listen 127.0.0.1:" +
            std::to_string(https_) + " ssl;\n  ssl_certificate " + tls + "server.pem;\n  ssl_certificate_key " + tls +
            "server-open.key;\n" + locations + " }\n}\n";
    WriteFile(dir + "nginx.conf", conf);
    process_ = std::make_unique<ChildProcess>("/usr/sbin/nginx",
                                              std::vector<std::string>{"-p", dir, "-e", dir + "error.log", "-c",
                                                                       dir + "nginx.conf"});
    ready_ = WaitUntil([&] { return Listening(http_) && Listening(https_); }, 20s);
    if (!ready_) ADD_FAILURE() << "nginx did not start: " << process_->Output() << ReadFile(dir + "error.log");
  }
  ~NginxPeer() {
    process_->Signal(SIGQUIT);
    process_->Wait(10s);
  }
  bool Ready() const { return ready_; }
  std::string Http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  std::string Https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_) + path; }

  static bool Listening(int port) {
    RawHttp h(port);
    return h.Connected();
  }

 private:
  int http_, https_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace fsrv::test
