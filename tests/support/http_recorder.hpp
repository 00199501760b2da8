#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pernu::testing {

// A plain HTTP/1.1 server on 127.0.0.1 that records every request and answers each with the next
// scripted answer (200 "null" once the script runs out). Connections are kept alive unless an
// answer says to close.
class HttpRecorder {
 public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Answer {
    std::string statusLine = "200 OK";  // as sent after "HTTP/1.1 "
    std::string body = "null";
    std::vector<std::string> headers;  // extra "Name: value" lines
    bool close = false;                // say "Connection: close" and close it after answering
    bool hangUp = false;               // close it after answering without saying so
    std::string contentLength;         // sent instead of the body's size when not empty
  };

  HttpRecorder();
  ~HttpRecorder();
  HttpRecorder(const HttpRecorder&) = delete;
  HttpRecorder& operator=(const HttpRecorder&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(std::vector<Answer> answers);
  std::vector<Request> requests();
  int connections() const { return connections_; }

 private:
  void serve();
  void serveConnection(int fd);
  Answer next();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<Answer> script_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace pernu::testing
