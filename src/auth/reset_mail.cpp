/*
 * Fills in the password reset text and delivers it through libcurl as one SMTP transaction. A
 * single Transfer on sendEmail's stack links two callbacks that libcurl runs inside
 * curl_easy_perform: watchReplies notes whether the server offers AUTH, and readMessage hands out
 * the message only once that is noted. Line ends stay plain line feeds until sendEmail converts
 * them.
 */
#include "auth/reset_mail.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/http_url.hpp"
#include "core/version.hpp"

namespace pernu {
namespace {

// Each placeholder needs an entry in the field table of renderForgottenMessage, or it is mailed as
// written. The first blank line ends the headers.
constexpr std::string_view kForgottenTemplate =
    "Subject: Pernu password reset\n"
    "From: Pernu <{{.From}}>\n"
    "To: {{.To}}\n"
    "X-Pernu-Version: {{.Version}}\n"
    "\n"
    "Hi!\n"
    "\n"
    "This email was sent to you because you, or someone using your login or email\n"
    "address, requested a password reset at {{.URL}}. If this was not you, you\n"
    "can safely ignore this message.\n"
    "\n"
    "To log in and reset your password, please visit the following URL:\n"
    "\n"
    "    {{.URL}}/login.html#token/{{.Token}}\n"
    "\n"
    "The token can be used only once, and only for 24 hours from the time this\n"
    "email was sent. After logging in by token you can use the regular change\n"
    "password form.\n"
    "\n"
    "Best regards,\n"
    "  Pernu\n"
    "\n";

// What one transaction hands to and learns from libcurl.
struct Transfer {
  std::string message;  // CR LF line ends
  // Offset of the next byte to hand out, kept between calls of readMessage.
  size_t sent = 0;
  bool authOffered = false;
};

size_t readMessage(char* buffer, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  // The server did not offer authentication: stop before any of the message goes.
  if (!t->authOffered) return CURL_READFUNC_ABORT;
  // A 10-byte message read through a 4-byte buffer goes out as 4, 4 and 2 bytes; the next call
  // returns 0, which tells libcurl that the message is complete.
  size_t n = std::min(size * count, t->message.size() - t->sent);
  t->message.copy(buffer, n, t->sent);
  t->sent += n;
  return n;
}

// Watches the server's replies for the AUTH extension.
int watchReplies(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  std::string_view line(data, size);
  // In "250-AUTH PLAIN" the code and separator fill positions 0 to 3 and the keyword starts at 4.
  // Both separators count, since a space marks the last line of a reply.
  if (line.size() > 8 && (line.starts_with("250-") || line.starts_with("250 ")) &&
      (line.substr(4, 5) == "AUTH " || line.substr(4, 5) == "AUTH=")) {
    static_cast<Transfer*>(user)->authOffered = true;
  }
  return 0;
}

// Expects bare line feeds: "a\nb" becomes "a\r\nb", but an existing CR LF would gain a second CR.
std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

// Compares text without resolving names, so another alias of this machine counts as remote and
// requires TLS. The IPv6 form is matched without brackets.
bool isLocalMailHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Makes one pass over the template. Values are appended to the output and not rescanned, so a
// recipient containing "{{.Token}}" would not be expanded.
std::string renderForgottenMessage(const emailConfig& config, const std::string& to, const std::string& token) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"{{.URL}}", config.url}, {"{{.Token}}", token}, {"{{.From}}", config.from}, {"{{.To}}", to},
      {"{{.Version}}", kVersion}};
  std::string out;
  std::string_view rest = kForgottenTemplate;
  while (!rest.empty()) {
    size_t open = rest.find("{{");
    out += rest.substr(0, open);
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open);
    bool replaced = false;
    for (const auto& [placeholder, value] : fields) {
      if (rest.starts_with(placeholder)) {
        out += value;
        rest.remove_prefix(placeholder.size());
        replaced = true;
        break;
      }
    }
    // Copies an unknown "{{" literally and steps over it; without that step the loop would find
    // the same braces forever.
    if (!replaced) {
      out += "{{";
      rest.remove_prefix(2);
    }
  }
  return out;
}

Error sendEmail(const emailConfig& config, const std::string& to, const std::string& message) {
  for (const std::string* address : {&config.from, &to}) {
    if (address->find_first_of("\r\n") != std::string::npos) {
      return Error::make("the address " + *address + " holds a line break");
    }
  }
  // Global initialisation must happen once before handles are used, even when several threads send
  // their first mail together.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error::make("cannot start an SMTP client");
  // libcurl keeps only a pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(
      curl_slist_append(nullptr, ("<" + to + ">").c_str()), curl_slist_free_all);
  Transfer transfer{withCrLf(message)};
  std::string host, port;
  splitHostPort(config.server, host, port);
  const std::string url = "smtp://" + config.server + "/localhost";  // the path is the EHLO name
  const std::string from = "<" + config.from + ">";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Restricts the handle to SMTP, whatever the configured server string contains.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  // STARTTLS whenever offered; required where the password would otherwise cross the network.
  curl_easy_setopt(c, CURLOPT_USE_SSL, isLocalMailHost(host) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  if (const char* trusted = std::getenv("SSL_CERT_FILE"); trusted && *trusted) curl_easy_setopt(c, CURLOPT_CAINFO, trusted);
  curl_easy_setopt(c, CURLOPT_USERNAME, config.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, config.password.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  // Makes libcurl send a mail, taking its text from the read callback.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // for watchReplies; it prints nothing itself
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, watchReplies);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transfer);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Starts empty because libcurl may fail without writing a detail; the final return then uses the
  // generic text alone.
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode result = curl_easy_perform(c);
  if (result == CURLE_OK) return Error();
  // The abort comes from readMessage, so the generic callback error is replaced by its real cause.
  if (result == CURLE_ABORTED_BY_CALLBACK && !transfer.authOffered) {
    return Error::make("smtp: server doesn't support AUTH");
  }
  return Error::make(std::string(curl_easy_strerror(result)) + (*detail ? std::string(": ") + detail : ""));
}

// The prefix tells callers which mail failed, while the rest keeps the SMTP reason.
Error sendForgottenPassword(const emailConfig& config, const std::string& to, const std::string& token) {
  std::string message = renderForgottenMessage(config, to, token);
  if (Error e = sendEmail(config, to, message)) return Error::make("token login email: " + e.text());
  return Error();
}

}  // namespace pernu
