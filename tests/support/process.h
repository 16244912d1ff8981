// Runs a program as a child process with its standard output captured.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace fsrv::test {

// The constructor forks and starts the program, and the other methods share one read end and one
// growing buffer, out_. Pump moves pipe data into that buffer; WaitFor and Wait call it repeatedly
// while they wait.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& workDir = "") {
    int out[2];
    // When this fails, pid_ and fd_ keep their -1, which the destructor checks for. O_CLOEXEC
    // closes both pipe ends at exec, while the dup2 copies on 1 and 2 stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // The child starts with the stop signals unblocked and default.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // An empty workDir keeps the parent's folder. _exit skips the exit handlers and stream
      // buffers copied from the parent.
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      // The pointers borrow from program and args, which live until execv replaces the process.
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() {
    // exited_ keeps a child that is already reaped from being signalled again, as its pid may by
    // then belong to another process.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads what is available into Output().
  void Pump() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero is end of file and -1 includes an empty non-blocking pipe; both end the round.
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits until the output holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Pump();
      if (out_.find(text) != std::string::npos) return true;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    Pump();
    return out_.find(text) != std::string::npos;
  }
  // Waits for the exit; returns the wait status, or -1 on time-out.
  int Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Draining in every round keeps a talkative child from blocking on a full pipe and never
      // exiting.
      Pump();
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Picks up what the child wrote between the last Pump and its exit.
        Pump();
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& Output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string out_;
};

}  // namespace fsrv::test
