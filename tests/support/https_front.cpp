/*
 * Ends TLS on a loopback port and relays the decrypted bytes to a backend port over plain TCP, and
 * the answers back. The constructor makes an authority and a server certificate signed by it,
 * writes the authority's certificate to a temporary folder and starts acceptLoop on a thread. An
 * accepted client gets its own thread in serve, which does the handshake, connects to the backend
 * and lets pump move bytes until one side ends. The threads share the TLS context and the stop
 * pipe, so the destructor signals and joins them before it frees either.
 */
#include "tests/support/https_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumect::testsupport {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("https front: ") + what);
}

// X509_add_ext stores a copy, so the extension made here is still freed here. For a self-signed
// certificate, issuer is the certificate itself.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed and becomes an authority; with one it becomes a
// server certificate. The caller owns the result.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer == nullptr) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients that connect by address check it against an IP entry here, not against the common
    // name.
    addExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

struct HttpsFront::Impl {
  int backend = 0;
  int listenFd = -1;
  int port = 0;
  // One byte is written to stop and nobody reads it, so the read end stays readable and wakes
  // every thread that polls it.
  int stopPipe[2] = {-1, -1};
  std::string dir;
  std::string caFile;
  SSL_CTX* ctx = nullptr;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> conns;

  // Runs on the connection's own thread and owns client. The backend is contacted only after a
  // successful handshake. SSL_set_fd does not hand over the descriptor, so it is closed separately
  // after SSL_free.
  void serve(int client) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    int up = -1;
    if (SSL_accept(ssl) == 1) {
      up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(backend));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        pump(ssl, client, up);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    if (up >= 0) ::close(up);
    ::close(client);
  }

  void pump(SSL* ssl, int client, int up) {
    char buf[16384];
    for (;;) {
      // Bytes already decrypted inside the SSL object do not make the socket readable, so polling
      // while some are left could wait forever. They are read first.
      if (SSL_pending(ssl) == 0) {
        pollfd fds[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) return;
        if (fds[2].revents) return;
        if (fds[1].revents) {
          ssize_t n = ::read(up, buf, sizeof buf);
          if (n <= 0) return;
          if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
        }
        // Only the backend had data; SSL_read would block here and hold up its further answers.
        if (!fds[0].revents) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      // A write may take fewer bytes than offered, so off moves on until all n are sent.
      for (int off = 0; off < n;) {
        ssize_t w = ::write(up, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += static_cast<int>(w);
      }
    }
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // A client may be gone before it is accepted; that must not end the loop.
      if (c < 0) continue;
      std::lock_guard lock(mu);
      // Finished threads stay in conns until the destructor joins them.
      conns.emplace_back([this, c] { serve(c); });
    }
  }
};

HttpsFront::HttpsFront(int backendPort) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.backend = backendPort;
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* leafKey = EVP_EC_gen("P-256");
  check(caKey && leafKey, "key");
  X509* ca = makeCert(caKey, "lumect test authority", nullptr, nullptr, 1);
  X509* leaf = makeCert(leafKey, "127.0.0.1", ca, caKey, 2);

  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "lumect-tls-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "temp dir");
  d.dir = tmpl;
  d.caFile = d.dir + "/ca.pem";
  FILE* f = std::fopen(d.caFile.c_str(), "w");
  check(f != nullptr, "ca file");
  PEM_write_X509(f, ca);
  std::fclose(f);

  d.ctx = SSL_CTX_new(TLS_server_method());
  check(SSL_CTX_use_certificate(d.ctx, leaf) == 1, "certificate");
  check(SSL_CTX_use_PrivateKey(d.ctx, leafKey) == 1, "private key");
  // The context holds its own references to the certificate and key, so the local ones can go.
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leafKey);
  EVP_PKEY_free(caKey);

  check(::pipe2(d.stopPipe, O_CLOEXEC) == 0, "pipe");
  d.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(d.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(d.listenFd, 64) == 0, "listen");
  // The bind used port 0, so the port the system chose has to be asked for.
  socklen_t len = sizeof addr;
  ::getsockname(d.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  d.port = ntohs(addr.sin_port);
  // Started last, since the loop uses the socket, pipe and context made above. The reference to d
  // stays valid because Impl lives on the heap.
  d.acceptor = std::thread([&d] { d.acceptLoop(); });
}

HttpsFront::~HttpsFront() {
  Impl& d = *impl_;
  (void)!::write(d.stopPipe[1], "x", 1);
  // Joined before the connections are collected, so that no new thread can be added to conns
  // afterwards.
  d.acceptor.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(d.mu);
    conns.swap(d.conns);
  }
  for (auto& t : conns) t.join();
  ::close(d.listenFd);
  ::close(d.stopPipe[0]);
  ::close(d.stopPipe[1]);
  SSL_CTX_free(d.ctx);
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(d.dir, ec);
}

int HttpsFront::Port() const {
  return impl_->port;
}

std::string HttpsFront::Host() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpsFront::Url(std::string_view path) const {
  return "https://" + Host() + std::string(path);
}

// The reference is valid only while this object lives.
const std::string& HttpsFront::CaFile() const {
  return impl_->caFile;
}

}  // namespace lumect::testsupport
