/*
 * Accepts loopback connections on one background thread, parses each request by hand and answers
 * it from a queue. The test thread fills the queue with script() and reads the log with
 * requests(); mu_ guards both, while the stop flag and the connection count are atomic. serve()
 * takes a connection and serveConnection() loops over its requests until an answer, the client or
 * the destructor ends it.
 */
#include "support/http_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/loopback_listener.hpp"

namespace pernu::testing {

HttpRecorder::HttpRecorder() {
  listener_ = listenOnLoopback(port_, "recorder");
  thread_ = std::thread([this] { serve(); });
}

HttpRecorder::~HttpRecorder() {
  stopping_ = true;
  // Wakes a thread blocked in accept(), which then fails and ends serve(). The descriptor is
  // closed after the join, so its number cannot be reused while the thread may still call accept()
  // on it.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

void HttpRecorder::script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  script_ = std::move(answers);
}

std::vector<HttpRecorder::Request> HttpRecorder::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

HttpRecorder::Answer HttpRecorder::next() {
  std::lock_guard lock(mu_);
  if (script_.empty()) return Answer{};
  Answer a = script_.front();
  script_.erase(script_.begin());
  return a;
}

// One connection at a time: the clients under test send their requests one after another.
void HttpRecorder::serve() {
  while (!stopping_) {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    ++connections_;
    serveConnection(fd);
    close(fd);
  }
}

void HttpRecorder::serveConnection(int fd) {
  std::string buffer;
  auto fill = [&]() {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout lets an idle kept-alive connection notice stopping_; a plain read() could
    // block the destructor's join.
    while (poll(&p, 1, 100) <= 0) {
      if (stopping_) return false;
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    Request r;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    r.method = requestLine.substr(0, requestLine.find(' '));
    // For "GET /rest HTTP/1.1" the method has 3 characters and the last space is at 9, so 9 - 3 -
    // 1 = 5 characters from position 4 give "/rest".
    r.target = requestLine.substr(r.method.size() + 1, requestLine.rfind(' ') - r.method.size() - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      // Skips the name, the colon and one space; min() keeps a line without a value from going
      // past its end.
      r.headers[name] = line.substr(std::min(line.size(), name.size() + 2));
      pos = next + 2;
    }
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buffer.size() < length) {
      if (!fill()) return;
    }
    r.body = buffer.substr(0, length);
    buffer.erase(0, length);
    Answer a = next();
    {
      // Logged before the answer is written, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    std::string response = "HTTP/1.1 " + a.statusLine + "\r\n";
    for (const auto& h : a.headers) response += h + "\r\n";
    // These statuses carry no body; on a kept-alive connection, extra bytes would be taken for the
    // start of the next response.
    bool noBody = a.statusLine.starts_with("204") || a.statusLine.starts_with("304");
    if (!noBody) {
      response += "Content-Length: " + (a.contentLength.empty() ? std::to_string(a.body.size()) : a.contentLength) + "\r\n";
    }
    if (a.close) response += "Connection: close\r\n";
    response += "\r\n";
    if (!noBody) response += a.body;
    if (write(fd, response.data(), response.size()) != ssize_t(response.size())) return;
    if (a.close || a.hangUp) return;
  }
}

}  // namespace pernu::testing
