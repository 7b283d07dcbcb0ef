/*
 * Drives a real orinthd process from a test and talks to it over plain sockets. Start launches the
 * binary on a port the kernel picks, Addr reads the bound address from its log, and Do, Admin or a
 * Conn then send requests there. A background thread turns the child's stderr into a list of
 * lines, which WaitLine searches. Failures come back as values, such as status 0, false or an
 * empty string, so the test has to check them.
 */
#pragma once
// Helpers for end-to-end tests: start the real orinthd binary, talk HTTP to
// it over loopback, read its log lines, stop it with a signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// Start passes this key to the process and Admin sends it with each request, so both must use the
// same constant.
inline constexpr const char* kAdminKey = "test-admin-key-0123456789";

struct Response {
  int status = 0;
  // A vector keeps repeated headers and their order, which a map would lose.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header ("" when absent); names compare without case.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The sizes must match first: std::equal takes its length from k alone and would read past
      // the end of a shorter name.
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return {};
  }
  // Tells a header with an empty value from a missing one, which Header returns alike as "".
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return true;
      }
    }
    return false;
  }
};

// A temporary directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/orinthd-e2e-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which in a destructor would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string File(const std::string& name, const std::string& content) const {
    auto p = path / name;
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // in the file before its path is returned.
    std::ofstream(p) << content;
    return p.string();
  }
};

// One blocking HTTP/1.1 connection.
class Conn {
 public:
  explicit Conn(const std::string& addr) {
    // The last colon separates the port, so "[::]:8080" splits into "[::]" and "8080". Wildcard
    // hosts are then replaced by loopback.
    const auto colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    if (host.empty() || host == "[::]" || host == "0.0.0.0") host = "127.0.0.1";
    const int port = std::stoi(addr.substr(colon + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    // Without Nagle's algorithm, small pieces sent by separate SendRaw calls are not held back
    // waiting for an acknowledgement.
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second Close, including the destructor's, harmless; the
    // number may already belong to another socket.
    fd_ = -1;
  }

  bool SendRaw(std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would kill the test.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Send(const std::string& method, const std::string& target, const std::string& body = "",
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // POST and PUT state a length even for an empty body, giving "Content-Length: 0"; other
    // methods do so only when they have a body.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    return SendRaw(req);
  }

  // Reads one reply; status 0 when the connection closed or timed out first.
  Response Read(bool head = false, int timeoutMs = 30000) {
    Response r;
    std::size_t end;
    // The head may arrive in several pieces, so reading goes on until the blank line. The timeout
    // applies to each fill, not to the whole reply.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeoutMs)) return r;
    }
    std::string head_ = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t pos = head_.find("\r\n");
    std::string statusLine = head_.substr(0, pos);
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 201 Created" gives 201.
    r.status = std::atoi(statusLine.c_str() + 9);
    // pos stands on the line break before the next header, so the line starts at pos + 2. The last
    // header has no break after it: next is npos, and the loop ends.
    while (pos != std::string::npos && pos < head_.size()) {
      std::size_t next = head_.find("\r\n", pos + 2);
      std::string line = head_.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto c = line.find(':');
      if (c != std::string::npos) {
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, c), v);
      }
      pos = next;
    }
    // An interim 100 reply is dropped, its head already removed from the buffer, and the final
    // reply is read instead.
    if (r.status == 100) return Read(head, timeoutMs);
    std::size_t len = 0;
    if (auto cl = r.Header("Content-Length"); !cl.empty()) len = std::stoul(cl);
    // These replies have no body even when they state a length; waiting for one would last until
    // the timeout.
    if (head || r.status == 204 || r.status == 304) len = 0;
    while (buf_.size() < len) {
      if (!fill(timeoutMs)) break;
    }
    r.body = buf_.substr(0, len);
    // Bytes past this body stay buffered, since they belong to the next reply on the connection.
    buf_.erase(0, std::min(len, buf_.size()));
    return r;
  }

  // True when the peer closed the connection within timeoutMs.
  bool ClosedByPeer(int timeoutMs = 3000) {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      char b[4096];
      // Pending data is thrown away until the peer's close shows up, and each piece received
      // restarts the timeout.
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// A running orinthd process.
class Process {
 public:
  // Starts the binary with args and extra environment (NAME=value). The
  // environment starts empty but for PATH and HOME, so the developer's own
  // ORINTHD_* variables never leak in.
  Process(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int pipefd[2];
    // O_CLOEXEC closes both pipe ends on exec, while the copy made by dup2 on descriptor 2 stays
    // open. Another child started meanwhile cannot keep the write end open and delay end of file.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    std::vector<std::string> full = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
    for (auto& e : env) full.push_back(e);
    pid_ = ::fork();
    // In the child, a failed execve ends in _exit(127), which skips the test program's exit
    // handlers; Wait then returns 127.
    if (pid_ == 0) {
      ::dup2(pipefd[1], 2);
      std::vector<char*> argv;
      std::string bin = ORINTHD_BIN;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : full) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    err_ = pipefd[0];
    // Reading continuously also keeps the child from blocking on a full pipe. A chunk "a\nb"
    // yields the line "a" and keeps "b" for the next read.
    reader_ = std::thread([this] {
      char b[4096];
      std::string partial;
      while (true) {
        ssize_t n = ::read(err_, b, sizeof b);
        if (n <= 0) break;
        partial.append(b, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      std::lock_guard lock(mu_);
      // Keeps a last line that the process ended without a newline.
      if (!partial.empty()) lines_.push_back(partial);
      eof_ = true;
      cv_.notify_all();
    });
  }

  ~Process() {
    // The child must die before the join, because the reader stops only at end of file; err_ is
    // closed last, when nobody reads it any more.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
    if (err_ >= 0) ::close(err_);
  }

  // Waits for a log line containing needle; returns it.
  std::optional<std::string> WaitLine(std::string_view needle, int timeoutMs = 20000, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // Lines already received count too, from index from onward. End of file ends the wait early
    // with no result, as no more lines can come.
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(needle) != std::string::npos) {
          found = lines_[i];
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Waits for "orinthd listening" and returns the bound address ("" on failure).
  std::string Addr(int timeoutMs = 20000) {
    auto line = WaitLine("\"orinthd listening\"", timeoutMs);
    if (!line) return {};
    auto p = line->find("\"addr\":\"");
    if (p == std::string::npos) return {};
    // Skips the 8 characters of "addr":" so that the value runs up to the next quote.
    p += 8;
    return line->substr(p, line->find('"', p) - p);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // Waits for the process to end; returns its exit status (128+signal when killed).
  int Wait(int timeoutMs = 60000) {
    // A child can be reaped only once, so later calls return the stored status.
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int st = 0;
    while (true) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      // Past the deadline the process is killed and the status normally becomes 128 + 9 = 137.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // After this join every line of the process is in lines_, so a search after Wait misses
    // nothing.
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  // Guards lines_ and eof_, which the reader thread shares with the callers; exited_ and status_
  // are not guarded.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// One request on a fresh connection.
inline Response Do(const std::string& addr, const std::string& method, const std::string& target,
                   const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  Conn c(addr);
  if (!c.ok()) return {};
  c.Send(method, target, body, headers);
  // A HEAD reply may state a length without sending a body, so Read must be told.
  return c.Read(method == "HEAD");
}

// As Do, with the admin key.
inline Response Admin(const std::string& addr, const std::string& method, const std::string& target,
                      const std::string& body = "") {
  return Do(addr, method, target, body, {{"X-Admin-Key", kAdminKey}});
}

// Starts orinthd on a free loopback port with the test admin key and a
// config file (may be empty for none).
inline std::unique_ptr<Process> Start(const std::string& configPath = "",
                                      std::vector<std::string> env = {}) {
  // Port 0 lets the kernel choose a free port, so tests can run side by side; Addr tells which one
  // it was.
  std::vector<std::string> args = {"-addr", "127.0.0.1:0"};
  if (!configPath.empty()) {
    args.push_back("-config");
    args.push_back(configPath);
  }
  env.push_back(std::string("ORINTHD_ADMIN_KEY=") + kAdminKey);
  // Process holds a mutex and a thread that captured this, so it cannot be moved and is handed out
  // by pointer.
  return std::make_unique<Process>(args, env);
}

}  // namespace e2e
