// HTTPS in front of a plain test server: a TLS endpoint on 127.0.0.1 that passes every
// connection's bytes to a backend port (the scripted HttpServer), with a certificate signed by a
// certificate authority made when the front is made. Clients trust the authority through CaFile().
// Nothing is read from or left on disk beyond the authority's certificate in a temporary folder,
// removed with the object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace lumect::testsupport {

class HttpsFront {
 public:
  // Binds 127.0.0.1 on a free port and starts serving; throws when that fails.
  explicit HttpsFront(int backendPort);
  ~HttpsFront();  // stops and joins every connection
  HttpsFront(const HttpsFront&) = delete;
  HttpsFront& operator=(const HttpsFront&) = delete;

  int Port() const;
  std::string Host() const;                      // "127.0.0.1:<port>"
  std::string Url(std::string_view path) const;  // "https://127.0.0.1:<port>" + path
  // The authority's certificate (PEM).
  const std::string& CaFile() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumect::testsupport
